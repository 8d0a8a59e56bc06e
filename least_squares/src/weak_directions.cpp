/*
 * Words the strong pairwise correlations of a fit as sentences, strongest first. Singular
 * statistics return early with a single line, before any correlation or standard error is read;
 * otherwise pairs are collected, sorted and described, or one sentence says there are none.
 */
#include "cellfit/least_squares/weak_directions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cellfit::least_squares {
namespace {

constexpr int n = estimation::kParameterCount;
constexpr double kStrong = 0.9;

constexpr const char* kNames[n] = {"x1 (-ln k_anode)", "x2 (-ln k_cathode)", "x3 (E0)",
                                   "x4 (-ln D_H+)", "x5 (R)"};

struct Pair {
  int a, b;
  double r;
};

}  // namespace

std::vector<std::string> weak_directions(const estimation::FitStatistics& statistics) {
  std::vector<std::string> lines;
  if (statistics.singular) {
    lines.emplace_back(
        "J'J is singular at the estimate: some combination of the parameters does not change "
        "the voltages at all.");
    return lines;
  }
  std::vector<Pair> pairs;
  // Only b above a is visited, so each pair appears once and the diagonal is left out.
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      const double r = statistics.correlation[a][b];
      if (std::fabs(r) >= kStrong) pairs.push_back({a, b, r});
    }
  }
  // Sorting by magnitude ranks -0.97 above 0.95; stability keeps equal ones in parameter order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& p, const Pair& q) { return std::fabs(p.r) > std::fabs(q.r); });
  if (pairs.empty()) {
    lines.emplace_back(
        "No two parameters are correlated by 0.9 or more: the data determine each of them by "
        "itself.");
    return lines;
  }
  for (const Pair& p : pairs) {
    const double sa = statistics.standard_error[p.a];
    const double sb = statistics.standard_error[p.b];
    // Var(xa + k xb) is smallest for k = -r sa / sb, where it is sa^2 (1 - r^2).
    const double k = -p.r * sa / sb;
    // For r 0.96, sa 0.1 and sb 0.05, k is -1.92 and this is 0.1 * 0.28 = 0.028. The fmax keeps a
    // correlation rounded past 1 from giving NaN.
    const double determined = sa * std::sqrt(std::fmax(0.0, 1.0 - p.r * p.r));
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s and %s move together (correlation %+.3f): one can largely make up for "
                  "the other. The data determine %s %c %.4g %s to +-%.3g, but each alone only "
                  "to +-%.3g and +-%.3g.",
                  kNames[p.a], kNames[p.b], p.r, kNames[p.a], k < 0 ? '-' : '+', std::fabs(k),
                  kNames[p.b], determined, sa, sb);
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace cellfit::least_squares
