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

// The start with the smallest criterion among those that converged, or among all when none
// did; the first such start on ties.
int best_start(const std::vector<StartResult>& results);

// The distinct minima the converged starts reached, smallest criterion first: two ends are
// the same minimum when every parameter agrees to 1e-3 of its bound width.
std::vector<Minimum> distinct_minima(const Problem& problem,
                                     const std::vector<StartResult>& results);

}  // namespace cellfit::least_squares
