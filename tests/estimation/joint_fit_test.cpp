// Several experiments with one parameter vector: noise-free joint recovery of the bundled
// rate series, the design of a next experiment against a closed form, and the rule that
// flags an experiment fitting far worse than the others.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "cellfit/least_squares/design.hpp"
#include "cellfit/least_squares/gauss_newton.hpp"
#include "cellfit/least_squares/solver.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::least_squares::Point;
using cellfit::least_squares::Problem;
using cellfit::testing::ExampleDirectory;

const Point kTruth = {11.5, 12.0, 1.35, 20.0, 0.3};

// The working directory of a joint run: bounds, guess and tolerances of the bundled example;
// the experiments stay where they are.
class RateSeries : public ::testing::Test {
 protected:
  void SetUp() override { cellfit::testing::CopySharedInputs(dir_.path()); }
  Problem Read(const std::vector<std::string>& directories) {
    std::vector<std::string> notices;
    Problem problem = cellfit::least_squares::read_problem(notices, directories);
    EXPECT_TRUE(notices.empty());
    return problem;
  }
  cellfit::testing::ScratchDirectory dir_;
};

// Both bundled experiments are the program's own simulations at the truth, so the joint
// criterion is 0 there and one start from the bundled guess must come back to it.
TEST_F(RateSeries, NoiseFreeJointFitRecoversTheTruthFromTheGuess) {
  const Problem problem =
      Read({ExampleDirectory().string(), ExampleDirectory("flowcell-0.05A").string()});
  ASSERT_EQ(problem.experiments.size(), 2u);
  EXPECT_EQ(problem.residual_count(), 4 * 196);
  EXPECT_EQ(problem.experiments[1].conditions.current, 0.05);

  Point guess;
  for (int j = 0; j < 5; ++j) guess[static_cast<std::size_t>(j)] = problem.guess[j];
  const auto result = cellfit::least_squares::solve_start(problem, guess, {});
  EXPECT_TRUE(result.converged) << result.stop_reason;
  // The data carry 15 digits, so the criterion's floor is far below 1e-12.
  EXPECT_LE(result.f, 1e-12);
  // What the joint fit promises: E0 within 0.01 mV, the others within 0.1 % (for the
  // logarithmic variables a difference in x is the relative error of the physical value).
  cellfit::testing::ExpectClose(kTruth[2], result.x[2], 1e-5, "E0 / V");
  for (int j : {0, 1, 3}) {
    const auto at = static_cast<std::size_t>(j);
    cellfit::testing::ExpectClose(kTruth[at], result.x[at], 1e-3, "x" + std::to_string(j + 1));
  }
  cellfit::testing::ExpectClose(kTruth[4], result.x[4], 1e-3 * kTruth[4], "R / ohm");
}

// A candidate at the first experiment's own current repeats that experiment exactly (the
// intervals are scaled by 1), so its Jacobian is the first experiment's and J'J doubles: every
// standard error falls by sqrt(2) and the correlations stay. The second experiment is left
// out so that the closed form holds for the whole problem.
TEST_F(RateSeries, RepeatingTheExperimentShrinksEveryStandardErrorBySqrtTwo) {
  const Problem problem = Read({ExampleDirectory().string()});
  // Off the truth, so that the residual variance is not the simulation's rounding noise.
  const Point estimate = {11.4, 12.1, 1.3495, 20.05, 0.32};
  const cellfit::least_squares::GaussNewton fit =
      cellfit::least_squares::gauss_newton_at(problem, estimate);
  ASSERT_TRUE(fit.available);
  cellfit::least_squares::Precision present;
  for (int j = 0; j < 5; ++j) present.standard_error[j] = fit.statistics.standard_error[j];
  present.largest_correlation = fit.statistics.correlation[0][1];
  const auto design = cellfit::least_squares::design_experiments(
      problem, estimate, {0.02, 0.05, 5.0, -0.02}, present, fit.statistics.residual_variance);
  ASSERT_EQ(design.candidates.size(), 4u);
  const auto& repeated = design.candidates[0];
  ASSERT_TRUE(repeated.simulated);
  EXPECT_EQ(repeated.charge_interval, 21.0);
  EXPECT_EQ(repeated.discharge_interval, 23.0);
  for (int j = 0; j < 5; ++j) {
    // The same normal matrix doubled: only the rounding of the LU solve differs.
    cellfit::testing::ExpectClose(
        design.present.standard_error[j] / std::sqrt(2.0), repeated.joint.standard_error[j],
        1e-9 * design.present.standard_error[j], "x" + std::to_string(j + 1));
  }
  for (int a = 0; a < 5; ++a) {
    for (int b = a + 1; b < 5; ++b) {
      if (std::fabs(fit.statistics.correlation[a][b]) > std::fabs(present.largest_correlation)) {
        present.largest_correlation = fit.statistics.correlation[a][b];
      }
    }
  }
  EXPECT_NEAR(repeated.joint.largest_correlation, present.largest_correlation, 1e-9);

  // 0.05 A: the intervals scale as 1 / I; an added experiment can only shrink the errors.
  const auto& faster = design.candidates[1];
  ASSERT_TRUE(faster.simulated);
  EXPECT_DOUBLE_EQ(faster.charge_interval, 21.0 * 0.4);
  EXPECT_DOUBLE_EQ(faster.discharge_interval, 23.0 * 0.4);
  for (int j = 0; j < 5; ++j) {
    EXPECT_LT(faster.joint.standard_error[j], design.present.standard_error[j]) << j;
  }
  // 5 A: the charge cannot even start; -0.02 A would discharge first, which the cycle
  // cannot run. Neither gets a prediction, each says why, and neither is ever the best.
  EXPECT_FALSE(design.candidates[2].simulated);
  EXPECT_NE(design.best, 2);
  EXPECT_NE(design.candidates[2].reason.find("cannot be simulated"), std::string::npos);
  EXPECT_FALSE(design.candidates[3].simulated);
  EXPECT_NE(design.best, 3);
  EXPECT_NE(design.candidates[3].reason.find("not positive"), std::string::npos);
  // The best candidate is the one with the smallest error of the worst-determined parameter.
  ASSERT_GE(design.best, 0);
  const auto w = static_cast<std::size_t>(design.worst);
  for (const auto& candidate : design.candidates) {
    if (!candidate.simulated) continue;
    EXPECT_LE(design.candidates[static_cast<std::size_t>(design.best)].joint.standard_error[w],
              candidate.joint.standard_error[w]);
  }
}

TEST(FarAboveOthers, FlagsAnRmseThreeTimesTheMedianOfTheOthersAndAboveTheFloor) {
  struct Case {
    const char* name;
    std::vector<double> rmse;  // V
    std::vector<int> far;
  };
  const Case kCases[] = {
      {"one experiment has no others", {5e-3}, {}},
      {"alike", {1.0e-3, 1.1e-3}, {}},
      {"just below three times", {1.0e-3, 2.9e-3}, {}},
      {"above three times", {1.0e-3, 3.1e-3}, {1}},
      {"one far experiment does not hide another", {1e-3, 1e-3, 1e-3, 4e-3, 40e-3}, {3, 4}},
      {"noise-free fits differ in rounding only", {1e-11, 5e-11}, {}},
      {"above three times but below the floor", {1e-5, 9e-5}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cellfit::least_squares::far_above_others(c.rmse), c.far);
  }
}

}  // namespace
