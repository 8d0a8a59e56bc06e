// The least-squares mode of the command line: a multi-start Levenberg-Marquardt fit of the
// residual vector, beside the specified SQP run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cellfit/fit.hpp"

namespace cellfit {

struct LeastSquaresRun {
  int starts = 20;  // the guess and starts - 1 spread points
  int jobs = 1;     // threads the starts run on
  std::uint64_t seed = 20240613;
  // The directories of the experiments fitted jointly; none: the working directory is the
  // one experiment.
  std::vector<std::string> experiments;
  // Candidate currents (A) of a next experiment whose effect on the precision is predicted at
  // the estimate; none: no design. Precondition: each finite and not 0.
  std::vector<double> design;
  // The directories of a series of cycles, each fitted on its own (run_series); none: no
  // series.
  std::vector<std::string> series;
  // 95 % profile-likelihood intervals of every parameter at the best point.
  bool intervals = true;
  // The Jacobian from cycles with forward sensitivities (FitOptions::sensitivities); false:
  // forward differences, the fit as it was before them (`--jacobian fd`).
  bool sensitivities = true;
  // Threads left without a start compute the Jacobians of the starts still running
  // (FitOptions::idle_threads_help, `--idle-threads-help`).
  bool idle_threads_help = false;
  // The standard deviation of the voltage noise (V) the residuals are judged against; none:
  // estimated from each step's measured voltages.
  std::optional<double> noise;
};

// The whole mode in the current working directory, with the safeguards of the specified run
// (estimation::run_in_working_directory: one run per directory, cleanup on SIGINT, SIGTERM
// and SIGHUP, every error reported): reads and checks the inputs as that run does
// (least_squares::read_problem), prints its notice lines, fits (cellfit::fit; it stops if the
// cycle cannot be simulated at the guess, and prints one line per finished start), prints the
// report (print_report) and writes "Estimated parameters.csv" (the specified layout) and
// "Estimation report.json" as one set with safety::write_files_atomically: both new, or
// both as they were. Returns the exit status: 0 when the best start converged to a point in
// the bounds whose cycle did not fail, 2 when no start did, 3 when it converged to a gross
// misfit (FitResult::gross_misfit; the files are written), 1 after an error (reported on
// standard output; no result file is written, existing ones stay as they were).
int run_least_squares(const LeastSquaresRun& options);

// The inputs of a least-squares run in the working directory, read and checked as
// run_least_squares reads them (for the tools that show its result): the experiments (the
// working directory, or each of `experiment_directories`, with its protocol), and in
// `options` the bounds, guess and tolerances of "bounds.txt", "guess.txt" and "daeinput.txt"
// (the rest at its defaults); `notices` are the console lines the reading gives (zero
// padding, a guess moved onto its bounds, the tolerance warning). Throws
// std::invalid_argument whose what() is the report printed after "Fatal input error: ".
struct RunInputs {
  std::vector<Experiment> experiments;
  FitOptions options;
  std::vector<std::string> notices;
};
RunInputs read_run_inputs(const std::vector<std::string>& experiment_directories = {});

}  // namespace cellfit
