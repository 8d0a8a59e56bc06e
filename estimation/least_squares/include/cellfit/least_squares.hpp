// The least-squares mode of cellfit: a multi-start Levenberg-Marquardt fit of the residual
// vector, beside the specified SQP run.
#pragma once

#include <cstdint>

namespace cellfit::least_squares {

inline constexpr std::uint64_t kDefaultSeed = 20240613;

struct RunOptions {
  int starts = 20;  // the guess and starts - 1 spread points
  int jobs = 1;     // threads the starts run on
  std::uint64_t seed = kDefaultSeed;
};

// The whole mode in the current working directory: reads the inputs, runs the starts,
// prints one line per finished start, the final report of the best start, the distinct
// minima, the standard errors and correlations at the best point and the weak directions,
// and writes "Estimated parameters.csv" (the specified layout) and "Estimation report.json".
// Returns the exit status: 0 when the best start converged to a point whose cycle did not
// fail, 2 when no start did, 1 after a fatal input error (reported on standard output; no
// result file is written).
int run_least_squares(const RunOptions& options);

}  // namespace cellfit::least_squares
