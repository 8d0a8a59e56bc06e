// The specified estimation run of the command line, for the program: `cellfit` without
// arguments in a directory of the specified input files.
#pragma once

namespace cellfit {

// Runs the specified SQP estimation in the current working directory with the safeguards of
// every run (one run per directory, cleanup on SIGINT, SIGTERM and SIGHUP): reads the input
// files, estimates, prints the specified console report and writes "Estimated
// parameters.csv". Returns the exit status: 0 after "Optimal solution found", 2 when the
// optimizer stopped without a solution (the last iterate written), 1 after an input error
// (reported on standard output; no result file is written).
int run_specified_estimation();

}  // namespace cellfit
