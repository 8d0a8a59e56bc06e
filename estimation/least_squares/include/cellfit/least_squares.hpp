// The least-squares mode of cellfit: a multi-start Levenberg-Marquardt fit of the residual
// vector, beside the specified SQP run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cellfit::least_squares {

inline constexpr std::uint64_t kDefaultSeed = 20240613;

struct RunOptions {
  int starts = 20;  // the guess and starts - 1 spread points
  int jobs = 1;     // threads the starts run on
  std::uint64_t seed = kDefaultSeed;
  // The directories of the experiments fitted jointly; none: the working directory is the
  // one experiment.
  std::vector<std::string> experiments;
  // Candidate currents (A) of a next experiment whose effect on the precision is predicted at
  // the estimate; none: no design. Precondition: each finite and not 0.
  std::vector<double> design;
  // The standard deviation of the voltage noise (V) the residuals are judged against; none:
  // estimated from each step's measured voltages.
  std::optional<double> noise;
};

// The whole mode in the current working directory, with the safeguards of the specified run
// (estimation::run_in_working_directory: one run per directory, cleanup on SIGINT and
// SIGTERM, every error reported): reads and checks the inputs as that run does, prints its
// notice lines, stops if the cycle cannot be simulated at the guess, runs the starts, prints
// one line per finished start, the final report of the best start, the distinct minima, the
// standard errors and correlations at the best point and the weak directions, with several
// experiments a table of them (directory, current, records, RMSE) and a warning for each whose
// RMSE is far above the others', with candidate currents the design table, and writes
// "Estimated parameters.csv" (the specified layout) and "Estimation report.json", each with
// estimation::write_file_atomically. Returns the exit status: 0 when the best start converged
// to a point whose cycle did not fail, 2 when no start did, 1 after an error (reported on
// standard output; no result file is written, existing ones stay as they were).
int run_least_squares(const RunOptions& options);

}  // namespace cellfit::least_squares
