#include "cellfit/least_squares/start_design.hpp"

#include <cstdint>
#include <numeric>
#include <random>

namespace cellfit::least_squares {
namespace {

// std::mt19937_64's sequence is fixed by the standard; the distributions of <random> are
// not, so the conversions to a fraction and to an index are done here.
double unit_fraction(std::mt19937_64& engine) {
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;  // [0, 1), 53 random bits
}

std::size_t index_below(std::mt19937_64& engine, std::size_t n) {
  return static_cast<std::size_t>(unit_fraction(engine) * static_cast<double>(n));
}

}  // namespace

std::vector<Point> start_points(const Problem& problem, int count, std::uint64_t seed) {
  std::vector<Point> points(static_cast<std::size_t>(count));
  for (auto& p : points) {
    for (int j = 0; j < kParameterCount; ++j) p[static_cast<std::size_t>(j)] = problem.guess[j];
  }
  const auto spread = static_cast<std::size_t>(count - 1);
  if (spread == 0) return points;

  std::mt19937_64 engine(seed);
  std::vector<std::size_t> strata(spread);
  for (int j = 0; j < kParameterCount; ++j) {
    if (problem.fixed(j)) continue;
    std::iota(strata.begin(), strata.end(), std::size_t{0});
    for (std::size_t i = spread - 1; i > 0; --i)
      std::swap(strata[i], strata[index_below(engine, i + 1)]);
    const double width = problem.upper[j] - problem.lower[j];
    for (std::size_t i = 0; i < spread; ++i) {
      const double u =
          (static_cast<double>(strata[i]) + unit_fraction(engine)) / static_cast<double>(spread);
      points[i + 1][static_cast<std::size_t>(j)] = problem.lower[j] + width * u;
    }
  }
  return points;
}

}  // namespace cellfit::least_squares
