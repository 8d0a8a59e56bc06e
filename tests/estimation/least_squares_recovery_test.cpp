// Noise-free recovery: the measurement is the program's own simulation at a known parameter
// vector, so the fit must come back to that vector. The data are the simulated voltages
// themselves, unrounded, so the criterion is exactly 0 at the truth and the recovery is
// limited only by the stop tests.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cellfit/least_squares/solver.hpp"
#include "test_support.hpp"

namespace {

using cellfit::least_squares::Point;
using cellfit::least_squares::Problem;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

struct RecoveryCase {
  const char* name;
  Point truth;
  Point guess;
  double current, charge_interval, discharge_interval;
  int nout;
  bool fix_resistance;  // bounds [R, R]: the fit must keep it exactly
};

// The bundled example's cell and conditions from its guess; a cell with faster kinetics and a
// larger resistance charged at 0.03 A; a slower cell at 0.01 A with the resistance fixed.
const RecoveryCase kCases[] = {
    {"BundledExample",
     {11.5, 12.0, 1.35, 20.0, 0.3},
     {10.5, 13.0, 1.30, 21.0, 0.5},
     0.02,
     21.0,
     23.0,
     196,
     false},
    {"FastKineticsAt30mA",
     {10.8, 12.6, 1.30, 19.5, 0.5},
     {11.2, 12.2, 1.32, 19.8, 0.4},
     0.03,
     15.0,
     16.0,
     180,
     false},
    {"SlowCellAt10mAFixedR",
     {12.2, 11.2, 1.40, 20.6, 0.15},
     {11.8, 11.6, 1.38, 20.3, 0.15},
     0.01,
     45.0,
     48.0,
     180,
     true},
};

class Recovery : public ::testing::TestWithParam<RecoveryCase> {};

// The problem of case c: the simulated voltages at its truth as the measurement, the example's
// bounds. The working directory must be a scratch directory: its input files are written.
Problem MakeProblem(const RecoveryCase& c) {
  // The cycle simulation reads its settings and conditions from the working directory.
  WriteFile("daeinput.txt", "6\n1\n1.0e-8\n1.0e-10\n");
  WriteFile("Experimental conditions.txt",
            std::to_string(c.current) + "\n" + std::to_string(c.charge_interval) + "\n" +
                std::to_string(c.discharge_interval) + "\n" + std::to_string(c.nout) + "\n");

  Problem problem;
  problem.settings = {6, 1, 1.0e-8, 1.0e-10};
  cellfit::estimation::Experiment experiment;
  experiment.ndata = c.nout;
  experiment.conditions = {c.current, c.charge_interval, c.discharge_interval, c.nout};
  {
    // Against a zero measurement the residuals are minus the simulated voltages.
    cellfit::estimation::CycleEvaluator evaluator(problem.settings, experiment);
    double r[2 * cellfit::estimation::kMaxRecords];
    EXPECT_TRUE(evaluator.residuals(c.truth.data(), r));
    for (int i = 0; i < c.nout; ++i) {
      experiment.measured.record[i][0] = -r[i];
      experiment.measured.record[i][1] = -r[c.nout + i];
    }
  }
  problem.experiments.push_back(experiment);
  const double lower[5] = {8.0, 8.0, 1.0, 17.0, 0.0};
  const double upper[5] = {16.0, 16.0, 1.6, 23.0, 1.0};
  for (int j = 0; j < 5; ++j) {
    problem.lower[j] = lower[j];
    problem.upper[j] = upper[j];
    problem.guess[j] = c.guess[static_cast<std::size_t>(j)];
  }
  if (c.fix_resistance) problem.lower[4] = problem.upper[4] = c.truth[4];

  return problem;
}

TEST_P(Recovery, NoiseFreeDataGiveTheTruthBack) {
  const RecoveryCase& c = GetParam();
  ScratchDirectory dir;
  const Problem problem = MakeProblem(c);
  const auto result = cellfit::least_squares::solve_start(problem, c.guess, {});
  EXPECT_TRUE(result.converged) << result.stop_reason;
  // The criterion's floor on exact data is far below 1e-12 (a few 1e-25 on the example).
  EXPECT_LE(result.f, 1e-12);
  // What the least-squares mode promises: E0 within 0.01 mV, the others within 0.2 %. For
  // the logarithmic variables a difference in x is the relative error of the physical value.
  cellfit::testing::ExpectClose(c.truth[2], result.x[2], 1e-5, "E0 / V");
  for (int j : {0, 1, 3}) {
    cellfit::testing::ExpectClose(c.truth[static_cast<std::size_t>(j)],
                                  result.x[static_cast<std::size_t>(j)], 2e-3,
                                  "x" + std::to_string(j + 1));
  }
  if (c.fix_resistance) {
    EXPECT_EQ(result.x[4], c.truth[4]);
  } else {
    cellfit::testing::ExpectClose(c.truth[4], result.x[4], 2e-3 * c.truth[4], "R / ohm");
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, Recovery, ::testing::ValuesIn(kCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A start of the bundled example's Latin hypercube (start 3 of the default seed) whose solve
// reaches the resistance's bound 0 with the gradient pushing outward. Without the bound rounds
// it stops there, far from the truth; with them it goes on to the truth.
TEST(BoundRounds, AStartPinnedAtTheResistanceBoundGoesOnToTheTruth) {
  ScratchDirectory dir;
  const Problem problem = MakeProblem(kCases[0]);
  const Point start = {12.298097285960516, 15.524971539865973, 1.0488080136027136,
                       20.933436428350646, 0.24246626995895598};
  cellfit::least_squares::SolverOptions one_solve;
  one_solve.bound_rounds = 0;
  one_solve.max_line_search_iterations = 20;
  const auto pinned = cellfit::least_squares::solve_start(problem, start, one_solve);
  EXPECT_EQ(pinned.x[4], 0.0);
  EXPECT_GT(pinned.f, 1e-9);

  const auto result = cellfit::least_squares::solve_start(problem, start, {});
  EXPECT_TRUE(result.converged) << result.stop_reason;
  EXPECT_LE(result.f, 1e-12);
  cellfit::testing::ExpectClose(kCases[0].truth[4], result.x[4], 2e-3 * kCases[0].truth[4],
                                "R / ohm");
}

// The forward-difference path still recovers the example (the fit as it was).
TEST(ForwardDifferences, RecoverTheBundledExample) {
  ScratchDirectory dir;
  const Problem problem = MakeProblem(kCases[0]);
  cellfit::least_squares::SolverOptions options;
  options.jacobian = cellfit::least_squares::JacobianMethod::forward_differences;
  options.bound_rounds = 0;
  options.max_line_search_iterations = 20;
  const auto result = cellfit::least_squares::solve_start(problem, kCases[0].guess, options);
  EXPECT_TRUE(result.converged) << result.stop_reason;
  EXPECT_LE(result.f, 1e-12);
  EXPECT_EQ(result.sensitivity_simulations, 0);
  cellfit::testing::ExpectClose(kCases[0].truth[2], result.x[2], 1e-5, "E0 / V");
}

}  // namespace
