// The work after the starts done ahead, while starts still run: whatever was done ahead and
// whenever, and however often it was dropped because another start beat its point, the
// assessment is the one done without it, bit for bit and count for count.
#include "cellfit/least_squares/work_ahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>
#include <vector>

#include "cellfit/least_squares/multistart.hpp"
#include "cellfit/least_squares/uncertainty.hpp"
#include "test_support.hpp"

namespace {

namespace ls = cellfit::least_squares;

struct Outcome {
  std::vector<ls::StartResult> results;
  ls::Assessment assessment;
};

// The fit's course after the starts: the best start continued if it stopped short, then the
// assessment.
Outcome Assess(const ls::Problem& problem, std::vector<ls::StartResult> results, int jobs,
               const ls::SolverOptions& options, ls::WorkAhead* ahead) {
  ls::StartResult& best = results[static_cast<std::size_t>(ls::best_start(results))];
  if (!best.converged)
    best = ahead ? ahead->continued(best) : ls::continue_start(problem, best, options);
  ls::Assessment a = ls::assess_best(problem, results, best, true, jobs, options, ahead);
  return {results, a};
}

void ExpectSameStart(const ls::StartResult& a, const ls::StartResult& b) {
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.f, b.f);
  EXPECT_EQ(a.converged, b.converged);
  EXPECT_EQ(a.simulations, b.simulations);
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_EQ(a.stop_reason, b.stop_reason);
}

void ExpectSame(const Outcome& a, const Outcome& b) {
  ASSERT_EQ(a.results.size(), b.results.size());
  for (std::size_t i = 0; i < a.results.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameStart(a.results[i], b.results[i]);
  }
  const ls::Assessment& x = a.assessment;
  const ls::Assessment& y = b.assessment;
  ExpectSameStart(x.best, y.best);
  EXPECT_EQ(x.moved_by, y.moved_by);
  ASSERT_EQ(x.swapped.has_value(), y.swapped.has_value());
  if (x.swapped) ExpectSameStart(*x.swapped, *y.swapped);
  ASSERT_EQ(x.minima.size(), y.minima.size());
  for (std::size_t m = 0; m < x.minima.size(); ++m) {
    EXPECT_EQ(x.minima[m].x, y.minima[m].x);
    EXPECT_EQ(x.minima[m].scale, y.minima[m].scale);
    EXPECT_EQ(x.minima[m].starts, y.minima[m].starts);
  }
  for (int j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    const ls::ParameterRow& p = x.uncertainty.parameters[static_cast<std::size_t>(j)];
    const ls::ParameterRow& q = y.uncertainty.parameters[static_cast<std::size_t>(j)];
    EXPECT_EQ(p.se_x, q.se_x);
    EXPECT_EQ(p.interval95_x, q.interval95_x);
    EXPECT_EQ(p.reaches_bound, q.reaches_bound);
  }
  EXPECT_EQ(x.uncertainty.profiles.held_fits, y.uncertainty.profiles.held_fits);
  EXPECT_EQ(x.uncertainty.simulations, y.uncertainty.simulations);
  EXPECT_EQ(x.simulations, y.simulations);
}

// Starts cut short after three iterations, so that the best one is continued and the swapped
// start stops short too: the assessment without work ahead, with the work ahead of idle
// threads, and with work ahead that sees the starts finish one by one, worst first, so that
// each one beats the point the work so far was for, and the last one stops the work for the
// best partway; and with the profiles walked ahead and stopped partway.
TEST(Multistart, WorkAheadChangesNothingInTheAssessment) {
  cellfit::testing::ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  std::vector<std::string> notices;
  const ls::Problem problem = ls::read_problem(notices);
  const std::vector<ls::Point> starts = {{11.6, 11.9, 1.351, 20.1, 0.31},
                                         {11.4, 12.1, 1.349, 19.9, 0.29},
                                         {11.9, 11.6, 1.352, 20.3, 0.28}};
  ls::SolverOptions options;
  options.max_iterations = 3;
  const std::vector<ls::StartResult> results = ls::run_starts(problem, starts, 1, options, {});
  ASSERT_FALSE(results[static_cast<std::size_t>(ls::best_start(results))].converged)
      << "the fixture needs a best start that stopped short";
  const Outcome plain = Assess(problem, results, 3, options, nullptr);

  {
    SCOPED_TRACE("idle threads");
    ls::WorkAhead ahead(problem, options, true);
    const std::vector<ls::StartResult> threaded =
        ls::run_starts(problem, starts, 3, options, {},
                       [&](const ls::FinishedStarts& now) { return ahead.work(now); });
    ExpectSame(plain, Assess(problem, threaded, 3, options, &ahead));
  }
  // The best start finishes last but one: the work for it is under way when the last one
  // finishes, and stops there: on the bundled example after 6 looks in the swapped start,
  // after 30 in a held fit of a profile.
  std::vector<std::size_t> order(results.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return results[a].f > results[b].f; });
  std::swap(order[order.size() - 1], order[order.size() - 2]);
  for (const int looks_before_last : {6, 30}) {
    SCOPED_TRACE(looks_before_last);
    std::size_t shown = 0;
    int looks = 0;  // at the finished starts, since all but the last are shown
    const ls::FinishedStarts now = [&] {
      if (shown + 1 == order.size() && ++looks > looks_before_last) ++shown;
      std::vector<const ls::StartResult*> finished(results.size(), nullptr);
      for (std::size_t k = 0; k < shown; ++k) finished[order[k]] = &results[order[k]];
      return finished;
    };
    ls::WorkAhead ahead(problem, options, true);
    while (shown < order.size()) {
      if (shown + 1 < order.size()) ++shown;  // one more for each piece of work until then
      ahead.work(now);
    }
    ExpectSame(plain, Assess(problem, results, 2, options, &ahead));
  }
  {
    // The branches of the best point walked on two threads before the assessment and stopped
    // partway, after 20 looks at the stop: within a held fit on the bundled example.
    SCOPED_TRACE("profiles walked ahead");
    const std::vector<ls::StartResult>& ends = plain.results;
    const ls::StartResult& best = ends[static_cast<std::size_t>(ls::best_start(ends))];
    ls::WorkAhead ahead(problem, options, true);
    std::atomic<int> looks{0};
    ahead.walk_profiles({{best.x, best.f, ls::distinct_minima(problem, ends)}}, 2,
                        [&] { return ++looks > 20; });
    ExpectSame(plain, Assess(problem, results, 2, options, &ahead));
  }
}

}  // namespace
