// cellfit-report after a fit: the fit's result shown as the fit reported it, and the measured
// against the simulated cycle in "Fit.csv" and its figure.
#pragma once

#include <string>
#include <vector>

namespace cellfit::report {

// In the working directory after cellfit (or cellfit --least-squares, with
// `experiment_directories` as it was given them): reads the inputs as the fit read them and
// the result. The statistics, intervals, verdicts and diagnostics are those of "Estimation
// report.json" when it belongs to "Estimated parameters.csv"; otherwise (after plain cellfit,
// which writes no report) they are computed once at its estimate by cellfit::assess, the
// least-squares assessment, and the console says so. Prints them with the fit's own words
// (print_assessment), simulates each experiment's cycle at the estimate and writes "Fit.csv",
// its gnuplot script "Fit.gp" and, with gnuplot, "Fit.png" as one set. Throws
// std::invalid_argument (an input error, also an estimate whose cycle cannot be simulated,
// naming the step) and safety::RunError (an output that cannot be written); nothing is
// written then. Returns the exit status 0.
// `formats` are the figures' formats (each of kFormats), the first the format of "Fit.gp";
// each figure is written as Fit.<format>. With the starts of a least-squares run, also
// "Waterfall.<format>" in the first format (the starts' criteria sorted).
int fit_view(const std::vector<std::string>& experiment_directories,
             const std::vector<std::string>& formats = {"png"});

}  // namespace cellfit::report
