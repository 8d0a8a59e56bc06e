// A verdict names another minimum within a chi-square difference of 10, in the physical terms
// of the parameter it differs in.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cellfit/least_squares/verdicts.hpp"

namespace {

using cellfit::least_squares::Minimum;
using cellfit::least_squares::Point;
using cellfit::least_squares::Problem;

// Two minima besides the best one: at a chi-square difference of 8.1 (the swapped mode of a
// truth with k_a near k_c: k_a 43 times larger, E0 30 mV lower) and at 12, past the level.
// Without profiles a value lies outside the best's mode beyond 2 standard errors of 0.01.
TEST(NamedModes, TheNearestOtherMinimumWithinTenIsNamedWhereItDiffers) {
  Problem problem;
  const double lower[] = {8.0, 8.0, 1.0, 17.0, 0.0};
  const double upper[] = {16.0, 16.0, 1.6, 23.0, 1.0};
  for (int j = 0; j < 5; ++j) {
    problem.lower[j] = lower[j];
    problem.upper[j] = upper[j];
  }
  problem.upper[4] = problem.lower[4];  // R fixed: it names nothing
  const Point best = {12.0, 12.1, 1.35, 20.0, 0.0};
  const int dof = 387;
  const double best_f = 1.0e-6;
  // dof (F - F_best) / F_best = statistic
  const auto at = [&](double statistic) { return best_f * (1.0 + statistic / dof); };
  std::vector<Minimum> minima(3);
  minima[0].x = best;
  minima[0].f = best_f;
  minima[1].x = {12.0 - std::log(43.0), 12.1, 1.32, 20.0, 0.0};
  minima[1].f = at(8.1);
  minima[2].x = {12.0, 12.1, 1.35, 20.0 + std::log(5.0), 0.0};  // D 5 times smaller
  minima[2].f = at(12.0);
  const double se[] = {0.01, 0.01, 0.01, 0.01, 0.01};

  const auto notes =
      cellfit::least_squares::other_mode_notes(problem, best, best_f, dof, minima, nullptr, se);
  EXPECT_EQ(notes[0], "another mode at 8.1, k_a 43 times larger");
  EXPECT_EQ(notes[1], "");  // the same k_c in both
  EXPECT_EQ(notes[2], "another mode at 8.1, E0 30 mV lower");
  EXPECT_EQ(notes[3], "");  // its other mode lies at 12, past the level
  EXPECT_EQ(notes[4], "");  // fixed by its bounds

  // The same D mode at 9.5 is named, with the ratio of the physical values.
  minima[2].f = at(9.5);
  EXPECT_EQ(
      cellfit::least_squares::other_mode_notes(problem, best, best_f, dof, minima, nullptr, se)[3],
      "another mode at 9.5, D 5 times smaller");
}

}  // namespace
