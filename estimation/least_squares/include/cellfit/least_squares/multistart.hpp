// Many starts on several threads, and what they found.
#pragma once

#include <functional>
#include <vector>

#include "cellfit/least_squares/solver.hpp"

namespace cellfit::least_squares {

struct Minimum {
  Point x = {};
  double f = 0.0;
  int starts = 0;  // how many starts ended there
};

// Called once per start, in the order of the starts, on the calling thread.
using StartFinished = std::function<void(int index, const StartResult& result)>;

// Runs solve_start from every point on `jobs` threads (at least 1). The results, in the order
// of the points, do not depend on `jobs`.
std::vector<StartResult> run_starts(const Problem& problem, const std::vector<Point>& starts,
                                    int jobs, const SolverOptions& options,
                                    const StartFinished& finished);

// The start with the smallest criterion among all starts whose end point simulated (a
// criterion below the penalty), converged or not: a start that stopped at its iteration
// limit far below every converged one still holds the best point found. The first such start
// on ties; the start with the smallest criterion when none simulated.
int best_start(const std::vector<StartResult>& results);

// Iterations a start that stopped short of convergence may take on when it holds the best
// point: twice the first limit. On the bundled example and on independent data, a start that
// had reached the floor's neighbourhood converged within 20 further iterations.
inline constexpr int kContinuationIterations = 100;

// Continues `stopped` (an end of solve_start from the same problem) from its end point with
// kContinuationIterations further iterations at most, and returns the combined result: the
// new end, criterion and convergence, the counts of both runs added. Levenberg-Marquardt
// accepts only steps that lower the criterion, so the new end is never worse.
StartResult continue_start(const Problem& problem, const StartResult& stopped,
                           const SolverOptions& options);

// The distinct minima the converged starts reached, smallest criterion first: two ends are
// the same minimum when every parameter agrees to 1e-3 of its bound width.
std::vector<Minimum> distinct_minima(const Problem& problem,
                                     const std::vector<StartResult>& results);

}  // namespace cellfit::least_squares
