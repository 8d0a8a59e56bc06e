// Which starts a multi-start fit runs and which end it reports: every spread point simulates
// (a failing one is replaced by the next point of the same sequence, whatever the thread
// count), and a start that holds the lowest criterion without having converged is continued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cellfit/least_squares/multistart.hpp"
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

}  // namespace
