// The pieces of the least-squares mode around the solver: the starting design, the criterion
// of a residual vector, the grouping of the starts' ends, the words on weak directions, the
// JSON text, and what a start's steps cost in simulations.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cellfit/estimation.hpp"
#include "cellfit/least_squares/jacobian_helpers.hpp"
#include "cellfit/least_squares/multistart.hpp"
#include "cellfit/least_squares/weak_directions.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::least_squares::Point;
using cellfit::least_squares::Problem;
using cellfit::least_squares::StartResult;

Problem box_problem() {
  Problem p;
  const double lower[5] = {8.0, 8.0, 1.0, 17.0, 0.3};
  const double upper[5] = {16.0, 16.0, 1.6, 23.0, 0.3};  // x5 fixed
  const double guess[5] = {10.5, 13.0, 1.3, 21.0, 0.3};
  for (int j = 0; j < 5; ++j) {
    p.lower[j] = lower[j];
    p.upper[j] = upper[j];
    p.guess[j] = guess[j];
  }
  return p;
}

TEST(StartDesign, GuessFirstThenOnePointPerStratumOfEveryFreeParameter) {
  const Problem p = box_problem();
  constexpr int kCount = 9;
  const auto points = cellfit::least_squares::start_points(p, kCount, 7);
  ASSERT_EQ(points.size(), static_cast<std::size_t>(kCount));
  for (int j = 0; j < 5; ++j) EXPECT_EQ(points[0][static_cast<std::size_t>(j)], p.guess[j]);
  for (int j = 0; j < 4; ++j) {
    SCOPED_TRACE("parameter " + std::to_string(j + 1));
    std::set<int> strata;
    for (int i = 1; i < kCount; ++i) {
      const double u =
          (points[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] - p.lower[j]) /
          (p.upper[j] - p.lower[j]);
      ASSERT_GE(u, 0.0);
      ASSERT_LT(u, 1.0);
      strata.insert(static_cast<int>(u * (kCount - 1)));
    }
    EXPECT_EQ(strata.size(), static_cast<std::size_t>(kCount - 1));
  }
  for (const auto& point : points) EXPECT_EQ(point[4], 0.3);  // the fixed one stays

  EXPECT_EQ(points, cellfit::least_squares::start_points(p, kCount, 7));
  EXPECT_NE(points, cellfit::least_squares::start_points(p, kCount, 8));
  EXPECT_EQ(cellfit::least_squares::start_points(p, 1, 7).size(), 1u);
}

TEST(CriterionOfResiduals, BitForBitTheSpecifiedCriterionOnTheBundledExample) {
  cellfit::testing::ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  std::vector<std::string> notices;
  const Problem problem = cellfit::least_squares::read_problem(notices);
  const auto& experiment = problem.experiments.front();
  cellfit::estimation::CycleEvaluator evaluator(problem.settings, experiment);
  cellfit::least_squares::ResidualModel model(problem);
  std::vector<double> r(static_cast<std::size_t>(model.residual_count()));

  // The truth, the guess, the other guess of the example's notes, a corner of the box.
  const Point points[] = {{11.5, 12.0, 1.35, 20.0, 0.3},
                          {10.5, 13.0, 1.30, 21.0, 0.5},
                          {12.0, 11.5, 1.40, 19.5, 0.2},
                          {16.0, 8.0, 1.6, 17.0, 1.0}};
  for (const Point& x : points) {
    SCOPED_TRACE(testing::PrintToString(x));
    double specified = 0.0;
    cellfit::estimation::CriterionContext context{problem.settings, experiment.conditions};
    cellfit::estimation::objective_function(x.data(), 5, experiment.ndata, experiment.measured,
                                            specified, context);
    EXPECT_EQ(evaluator.criterion(x.data()), specified);
    ASSERT_TRUE(model.residuals(x.data(), r.data()));
    EXPECT_EQ(cellfit::least_squares::criterion_of(problem, r.data()), specified);
  }
}

StartResult end(Point x, double f, bool converged) {
  StartResult r;
  r.x = x;
  r.f = f;
  r.converged = converged;
  return r;
}

TEST(Minima, ConvergedEndsGroupedWithinAThousandthOfTheBoundWidth) {
  Problem p = box_problem();
  p.upper[4] = 1.0;
  p.lower[4] = 0.0;
  const Point a = {11.5, 12.0, 1.35, 20.0, 0.3};
  Point a_near = a;
  a_near[3] += 0.5e-3 * 6.0;  // half the grouping distance of x4
  Point a_far = a;
  a_far[4] += 2e-3;  // twice that of x5
  const Point b = {12.05, 11.46, 1.3506, 21.8, 0.23};
  const std::vector<StartResult> results = {
      end(b, 2.55e-7, true),   end(a_near, 2e-26, true), end(a, 1e-25, true),
      end(a, 1e-30, false),  // not converged: neither a minimum nor the best
      end(a_far, 3e-20, true), end(b, 2.55e-7, true),
  };
  const auto minima = cellfit::least_squares::distinct_minima(p, results);
  ASSERT_EQ(minima.size(), 3u);
  EXPECT_EQ(minima[0].f, 2e-26);
  EXPECT_EQ(minima[0].starts, 2);
  EXPECT_EQ(minima[1].f, 3e-20);
  EXPECT_EQ(minima[1].starts, 1);
  EXPECT_EQ(minima[2].starts, 2);
}

// The answer is the lowest criterion reached at a point whose cycle simulated, whether or not
// its start converged: a start at its iteration limit can hold a far better point than every
// converged one.
TEST(BestStart, LowestCriterionAtASimulatedPointWhetherConvergedOrNot) {
  const Point a = {11.5, 12.0, 1.35, 20.0, 0.3};
  const struct {
    const char* name;
    std::vector<StartResult> results;
    int best;
  } cases[] = {
      {"a start stopped short holds the lowest F",
       {end(a, 5.5e-3, true), end(a, 5.9e-8, false), end(a, 2.0e-3, true)},
       1},
      {"converged and lower", {end(a, 5.9e-8, false), end(a, 1e-9, true)}, 1},
      {"a failed end never wins", {end(a, 1.0e13, false), end(a, 4.0, false)}, 1},
      {"ties: the first", {end(a, 3.0, true), end(a, 3.0, false)}, 0},
      {"none simulated: the smallest", {end(a, 1.0e13, false), end(a, 1.0e13, false)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cellfit::least_squares::best_start(c.results), c.best);
  }
}

// One minimum of noisy data: ends within 3 standard errors of the best end are one entry,
// whatever the bound width says; an end 5 standard errors off is another. Ends held by a bound
// at a criterion the data reject are taken out of the list, the others stay, flagged.
TEST(Minima, GroupedInStandardErrorsAtTheMinimumAndBoundEndsSetApart) {
  Problem p = box_problem();
  p.upper[4] = 1.0;
  p.lower[4] = 0.0;
  const Point a = {12.05, 11.46, 1.3506, 21.8, 0.23};
  const Point se = {0.05, 0.04, 1e-4, 0.01, 0.02};
  Point a_two = a;  // two standard errors off in x5 (40 times the width floor)
  a_two[4] += 2.0 * se[4];
  Point a_five = a;
  a_five[1] -= 5.0 * se[1];
  Point on_r = {10.8, 12.7, 1.3536, 22.05, 0.0};
  Point on_r_and_d = {14.4, 9.9, 1.363, 17.0, 0.0};
  const std::vector<StartResult> results = {
      end(a_two, 2.5545e-7, true), end(a, 2.5542e-7, true),       end(on_r, 2.9e-4, true),
      end(a_five, 2.6e-7, true),   end(on_r_and_d, 8.8e-3, true), end(on_r, 2.5543e-7, true)};
  const auto se_at = [&](const Point&) { return se; };
  auto minima = cellfit::least_squares::distinct_minima(p, results, se_at);
  ASSERT_EQ(minima.size(), 4u);
  EXPECT_EQ(minima[0].starts, 2);     // a and a_two
  EXPECT_EQ(minima[1].f, 2.5543e-7);  // on the bound of R, as good as the best
  EXPECT_TRUE(minima[1].on_lower[4]);
  EXPECT_EQ(minima[1].starts, 2);
  EXPECT_EQ(minima[2].f, 2.6e-7);
  EXPECT_EQ(minima[3].f, 8.8e-3);
  EXPECT_TRUE(minima[3].on_lower[3]);
  EXPECT_FALSE(minima[3].on_upper[3]);
  for (const auto& m : minima) EXPECT_FALSE(m.on_upper[4]);

  const auto taken = cellfit::least_squares::take_rejected_bound_ends(minima, 392);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].f, 8.8e-3);
  ASSERT_EQ(minima.size(), 3u);  // the end on R at the best's criterion stays
  EXPECT_EQ(minima[1].f, 2.5543e-7);
}

TEST(WeakDirections, NamesThePairAndTheCombinationTheDataDetermine) {
  cellfit::estimation::FitStatistics s;
  const double se[5] = {0.07, 0.13, 1e-4, 0.01, 0.155};
  for (int a = 0; a < 5; ++a) {
    s.standard_error[a] = se[a];
    for (int b = 0; b < 5; ++b) s.correlation[a][b] = a == b ? 1.0 : 0.1;
  }
  s.correlation[1][4] = s.correlation[4][1] = -0.985;
  auto lines = cellfit::least_squares::weak_directions(s);
  ASSERT_EQ(lines.size(), 1u);
  // k = -r s2 / s5 = 0.985 * 0.13 / 0.155 = 0.8261; s2 sqrt(1 - r^2) = 0.13 * 0.17255 = 0.02243.
  EXPECT_NE(lines[0].find("x2 (-ln k_cathode) and x5 (R)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("x2 (-ln k_cathode) + 0.8261 x5 (R) to +-0.0224"), std::string::npos)
      << lines[0];

  s.correlation[1][4] = s.correlation[4][1] = 0.5;
  lines = cellfit::least_squares::weak_directions(s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("No two parameters"), std::string::npos) << lines[0];
}

// Several starts on several threads: the same results as on one, reported in start order.
TEST(Multistart, ThreadsChangeNeitherTheResultsNorTheirOrder) {
  cellfit::testing::ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  std::vector<std::string> notices;
  const Problem problem = cellfit::least_squares::read_problem(notices);
  // Near the truth, so that each start takes a handful of iterations.
  const std::vector<Point> starts = {{11.6, 11.9, 1.351, 20.1, 0.31},
                                     {11.4, 12.1, 1.349, 19.9, 0.29},
                                     {11.5, 12.2, 1.352, 20.0, 0.28}};
  std::vector<StartResult> runs[2];
  const int jobs[2] = {1, 3};
  for (int k = 0; k < 2; ++k) {
    std::vector<int> reported;
    runs[k] = cellfit::least_squares::run_starts(
        problem, starts, jobs[k], {},
        [&](int index, const StartResult&) { reported.push_back(index); });
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2}));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[0][i].x, runs[1][i].x);
    EXPECT_EQ(runs[0][i].f, runs[1][i].f);
    EXPECT_EQ(runs[0][i].simulations, runs[1][i].simulations);
  }
}

// Two starts on six threads: from the first trial on, four threads have no start and compute
// the Jacobians of the trials of the two. Everything a start reports, counts included, is
// the same as on one thread.
TEST(JacobianHelpers, ResultsDoNotDependOnTheNumberOfThreads) {
  cellfit::testing::ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  std::vector<std::string> notices;
  const Problem problem = cellfit::least_squares::read_problem(notices);
  const std::vector<Point> starts = {{11.6, 11.9, 1.351, 20.1, 0.31},
                                     {11.4, 12.1, 1.349, 19.9, 0.29}};
  cellfit::least_squares::SolverOptions options;
  options.idle_threads_help = true;
  const std::vector<StartResult> one =
      cellfit::least_squares::run_starts(problem, starts, 1, options, {});
  const std::vector<StartResult> six =
      cellfit::least_squares::run_starts(problem, starts, 6, options, {});
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(one[i].x, six[i].x);
    EXPECT_EQ(one[i].f, six[i].f);
    EXPECT_EQ(one[i].converged, six[i].converged);
    EXPECT_EQ(one[i].simulations, six[i].simulations);
    EXPECT_EQ(one[i].sensitivity_simulations, six[i].sensitivity_simulations);
    EXPECT_EQ(one[i].jacobians, six[i].jacobians);
    EXPECT_EQ(one[i].iterations, six[i].iterations);
    EXPECT_EQ(one[i].accepted, six[i].accepted);
    EXPECT_EQ(one[i].stop_reason, six[i].stop_reason);
  }
}

// A request a helper took comes back with the Jacobian the owner would have computed, bit for
// bit; one no helper took is withdrawn, and the owner computes it.
TEST(JacobianHelpers, MultistartHelperGivesTheOwnersJacobianBitForBit) {
  cellfit::testing::ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  std::vector<std::string> notices;
  const Problem problem = cellfit::least_squares::read_problem(notices);
  cellfit::least_squares::ResidualModel own(problem, true);
  const auto n = static_cast<std::size_t>(own.residual_count());
  std::vector<double> r(n), jacobian(5 * n);
  const double x[5] = {11.6, 11.9, 1.351, 20.1, 0.31};
  bool valid = false;
  ASSERT_TRUE(own.residuals_and_jacobian(x, r.data(), jacobian.data(), valid));
  ASSERT_TRUE(valid);

  cellfit::least_squares::JacobianHelpers helpers(1);
  cellfit::least_squares::JacobianRequest request;
  request.residuals.resize(n);
  request.jacobian.resize(5 * n);
  for (int j = 0; j < 5; ++j) request.x[j] = x[j];
  EXPECT_FALSE(helpers.post(request));  // no helper waits yet
  EXPECT_FALSE(helpers.collect(request));

  std::thread helper([&] {
    cellfit::least_squares::ResidualModel model(problem, true);
    helpers.serve(model);
  });
  while (!helpers.post(request)) std::this_thread::yield();
  // Taken back before a helper took it, it would be withdrawn: wait until one has.
  while (helpers.state(request) == cellfit::least_squares::JacobianRequest::State::posted)
    std::this_thread::yield();
  const bool ran = helpers.collect(request);
  helpers.close();
  helper.join();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(request.ok);
  EXPECT_TRUE(request.valid);
  EXPECT_EQ(request.cycles, 1);
  EXPECT_EQ(request.jacobian, jacobian);
}

// The Jacobian costs five simulations; the solver needs it only where it accepts a point.
// From this start of the bundled example the first trust-region steps leave the box, and the
// search along the projected step tries several points before it accepts one: those trials
// must cost one simulation each, not six.
TEST(Solver, JacobiansOnlyAtAcceptedPoints) {
  cellfit::testing::ScratchDirectory dir;
  fs::copy(fs::path(CELLFIT_SOURCE_DIR) / "examples" / "flowcell", dir.path(),
           fs::copy_options::recursive);
  std::vector<std::string> notices;
  const Problem problem = cellfit::least_squares::read_problem(notices);
  cellfit::least_squares::SolverOptions options;
  options.max_iterations = 5;
  const StartResult r = cellfit::least_squares::solve_start(
      problem,
      {10.931976323399002, 11.765944100471314, 1.5212665040076239, 19.057928580655215,
       0.36133800682430484},
      options);
  EXPECT_GE(r.accepted, 2);  // the search did move
  EXPECT_LE(r.jacobians, r.accepted);
}

}  // namespace
