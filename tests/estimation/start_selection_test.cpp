// Which starts a multi-start fit runs and which end it reports: every spread point simulates
// (a failing one is replaced by the next point of the same sequence, whatever the thread
// count), and a start that holds the lowest criterion without having converged is continued.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cellfit/least_squares/multistart.hpp"
#include "cellfit/least_squares/profile.hpp"
#include "cellfit/least_squares/solver.hpp"
#include "cellfit/least_squares/start_design.hpp"
#include "test_support.hpp"

namespace {

using cellfit::least_squares::Point;
using cellfit::least_squares::Problem;
using cellfit::testing::ExampleDirectory;

class Starts : public ::testing::Test {
 protected:
  void SetUp() override { cellfit::testing::CopySharedInputs(dir_.path()); }
  Problem Read(const char* example) {
    std::vector<std::string> notices;
    return cellfit::least_squares::read_problem(notices, {ExampleDirectory(example).string()});
  }
  cellfit::testing::ScratchDirectory dir_;
};

bool Simulates(const Problem& problem, const Point& x) {
  cellfit::least_squares::ResidualModel model(problem);
  std::vector<double> r(static_cast<std::size_t>(model.residual_count()));
  return model.residuals(x.data(), r.data());
}

// At 0.05 A a good share of the example's box cannot be simulated (the charge or the hold
// fails), so the plain Latin hypercube holds failing points.
TEST_F(Starts, MultistartReplacedStartsDoNotDependOnTheNumberOfThreads) {
  const Problem problem = Read("flowcell-0.05A");
  constexpr int kCount = 20;
  const auto design = cellfit::least_squares::start_points(problem, kCount, 20240613);
  int failing = 0;
  for (std::size_t i = 1; i < design.size(); ++i) failing += Simulates(problem, design[i]) ? 0 : 1;
  ASSERT_GT(failing, 0) << "the fixture needs failing spread points";

  const auto one = cellfit::least_squares::simulable_start_points(problem, kCount, 20240613, 1);
  const auto three = cellfit::least_squares::simulable_start_points(problem, kCount, 20240613, 3);
  EXPECT_EQ(one.points, three.points);
  EXPECT_EQ(one.replaced, failing);
  EXPECT_EQ(three.replaced, failing);
  EXPECT_EQ(one.failing, 0);
  ASSERT_EQ(one.points.size(), design.size());
  for (std::size_t i = 0; i < design.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Simulates(problem, one.points[i]));
    // A point that simulated keeps its place.
    if (i == 0 || Simulates(problem, design[i])) {
      EXPECT_EQ(one.points[i], design[i]);
    }
  }
}

// Stopped after three iterations from the bundled guess, the start is far from its minimum;
// taken on from there it converges, lower, with its counts added.
TEST_F(Starts, AStartStoppedShortIsContinuedToConvergence) {
  const Problem problem = Read("flowcell");
  Point guess;
  for (int j = 0; j < 5; ++j) guess[static_cast<std::size_t>(j)] = problem.guess[j];
  cellfit::least_squares::SolverOptions short_run;
  short_run.max_iterations = 3;
  const auto stopped = cellfit::least_squares::solve_start(problem, guess, short_run);
  ASSERT_FALSE(stopped.converged);
  const auto continued = cellfit::least_squares::continue_start(problem, stopped, {});
  EXPECT_TRUE(continued.converged) << continued.stop_reason;
  // The bundled data are the model's own simulation: the floor lies far below 1e-12.
  EXPECT_LE(continued.f, 1e-12);
  EXPECT_LT(continued.f, stopped.f);
  EXPECT_GT(continued.iterations, stopped.iterations);
  EXPECT_GT(continued.simulations, stopped.simulations);
}

// The search runs at looser integrator tolerances, and the solve ends at the problem's own.
// From the bundled guess, with the search and without it, the start converges at the floor of
// the problem's criterion: the data are the model's own simulation at the example's
// tolerances, so the truth itself gives F = 1e-25 or less, while at the search's tolerances
// the records are up to 5 uV off (F near 1e-11). A problem whose tolerances are as loose as
// the search's has no search.
TEST_F(Starts, TheSearchAtLooserTolerancesEndsAtTheProblemsOwnMinimum) {
  const Problem problem = Read("flowcell");
  Point guess;
  for (int j = 0; j < 5; ++j) guess[static_cast<std::size_t>(j)] = problem.guess[j];
  const cellfit::least_squares::SolverOptions with_search;
  cellfit::least_squares::SolverOptions without = with_search;
  without.search_relative_tolerance = 0.0;
  const auto searched = cellfit::least_squares::solve_start(problem, guess, with_search);
  const auto direct = cellfit::least_squares::solve_start(problem, guess, without);
  ASSERT_TRUE(searched.converged) << searched.stop_reason;
  ASSERT_TRUE(direct.converged) << direct.stop_reason;
  EXPECT_GT(searched.search_simulations, 0);
  EXPECT_EQ(direct.search_simulations, 0);
  EXPECT_LE(searched.f, 1e-20);
  EXPECT_LE(direct.f, 1e-20);
  // The bundled truth; at that floor each parameter is within 1e-6 of it (relative).
  const Point truth = {11.5, 12.0, 1.35, 20.0, 0.3};
  for (std::size_t j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(searched.x[j], truth[j], 1e-6 * truth[j]);
    EXPECT_NEAR(direct.x[j], truth[j], 1e-6 * truth[j]);
  }

  Problem loose = problem;
  loose.settings.relative_tolerance = with_search.search_relative_tolerance;
  loose.settings.absolute_tolerance = with_search.search_absolute_tolerance;
  const auto at_loose = cellfit::least_squares::solve_start(loose, guess, with_search);
  EXPECT_EQ(at_loose.search_simulations, 0);
  EXPECT_GT(at_loose.simulations, 0);
}

}  // namespace

// Noise-free data made at a tolerance 100 times finer than the fit's (truth x = (11.8962,
// 9.1994, 1.4713, 18.5446, 0.3436) at 0.046 A): the fit's own integrator error leaves a floor
// near F = 2e-17, where the solver's steps are rounding noise: their cost changes exceed what
// the quadratic model predicts by factors of 400 to 10000, and some of them "succeed", which
// keeps the trust region from collapsing (on some data for 100 iterations and more). Here
// the stop tests are off and the limit is 8 iterations, all of them in the noise: the point
// is converged, since no step lowers the criterion beyond the noise and the decrease the
// Gauss-Newton step promises lies within it. Three iterations from the guess, on the slope,
// stay not converged under the same options.
TEST_F(Starts, APointWhoseStepsAreRoundingNoiseIsConverged) {
  std::vector<std::string> notices;
  const Problem problem = cellfit::least_squares::read_problem(
      notices,
      {(std::filesystem::path(CELLFIT_SOURCE_DIR) / "tests" / "data" / "floor-0.046A").string()});
  cellfit::least_squares::SolverOptions no_stop_tests;
  no_stop_tests.function_tolerance = 0.0;
  no_stop_tests.gradient_tolerance = 0.0;
  no_stop_tests.parameter_tolerance = 0.0;
  no_stop_tests.max_iterations = 8;
  const Point near = {11.896232289815542, 9.199402652506036, 1.4713304006280694, 18.544602804997616,
                      0.3436115870785772};
  const auto floor = cellfit::least_squares::solve_start(problem, near, no_stop_tests);
  EXPECT_TRUE(floor.converged) << floor.stop_reason;
  EXPECT_LE(floor.f, 1e-15);

  Point guess;
  for (int j = 0; j < 5; ++j) guess[static_cast<std::size_t>(j)] = problem.guess[j];
  no_stop_tests.max_iterations = 3;
  const auto slope = cellfit::least_squares::solve_start(problem, guess, no_stop_tests);
  EXPECT_FALSE(slope.converged) << slope.stop_reason;
  EXPECT_GT(slope.f, 1e-8);
}

// A solve whose trial points reach where the cycle cannot be simulated counts those cycles,
// and a held fit that met them says so (its sum of squares then bounds the profile from above
// only). At 0.05 A the spread points border such regions; the guess's start meets none.
TEST_F(Starts, CyclesThatCannotBeSimulatedAreCountedAndBlockAHeldFit) {
  const Problem problem = Read("flowcell-0.05A");
  const auto design = cellfit::least_squares::simulable_start_points(problem, 20, 20240613, 1);
  ASSERT_GT(design.points.size(), 3u);
  cellfit::least_squares::SolverOptions options;
  options.max_iterations = 15;
  const auto guess = cellfit::least_squares::solve_start(problem, design.points[0], options);
  EXPECT_EQ(guess.failed_simulations, 0);
  const auto bordering = cellfit::least_squares::solve_start(problem, design.points[3], options);
  EXPECT_GT(bordering.failed_simulations, 0);
  EXPECT_LT(bordering.failed_simulations, bordering.simulations);

  const cellfit::least_squares::HeldFitter held = cellfit::least_squares::held_fitter(problem);
  const auto clear = held(4, design.points[0][4], design.points[0]);
  EXPECT_TRUE(clear.evaluated);
  EXPECT_FALSE(clear.blocked);
  const auto blocked = held(4, design.points[1][4], design.points[1]);
  EXPECT_TRUE(blocked.evaluated);
  EXPECT_TRUE(blocked.blocked);
}

// The basin rule on a quadratic whose rise is known: (x - m)^T H (x - m) with H = diag(4, 1,
// 1, 1, 1) and s^2 = 1; the point's sum of squares is what the model says, or not.
TEST(KnownBasin, APointIsInTheBasinWhereTheQuadraticModelHolds) {
  cellfit::least_squares::Basin basin;
  basin.x = {10.0, 12.0, 1.3, 20.0, 0.3};
  basin.sum_of_squares = 400.0;
  basin.variance = 1.0;
  for (std::size_t j = 0; j < 5; ++j) basin.curvature[j][j] = j == 0 ? 4.0 : 1.0;
  struct Case {
    const char* name;
    double dx1;         // the point's distance from the minimum in x1
    double rise_share;  // its sum of squares rises by this share of the model's
    bool in;
  };
  const Case cases[] = {
      {"the model's rise, 6 standard errors out", 3.0, 1.0, true},
      {"a rise 5 % off the model's", 3.0, 1.05, true},
      {"a rise 30 % below the model's: another valley", 3.0, 0.7, false},
      {"below the minimum", 0.1, -1.0, false},
      {"beyond the reach of 10 standard errors", 5.5, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cellfit::least_squares::Point x = basin.x;
    x[0] += c.dx1;
    const double ss = basin.sum_of_squares + c.rise_share * 4.0 * c.dx1 * c.dx1;
    EXPECT_EQ(cellfit::least_squares::in_known_basin(basin, x, ss), c.in);
  }
}
