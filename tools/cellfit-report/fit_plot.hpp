// The picture of a fit, drawn by gnuplot when it is installed.
#pragma once

#include <string>
#include <vector>

namespace cellfit::report {

// Writes `script_text` to `script_file` in the working directory and runs gnuplot on it.
// Returns false, with the reason in `why`, when the script cannot be written or gnuplot could
// not be run or failed.
bool run_gnuplot_script(const std::string& script_file, const std::string& script_text,
                        std::string& why);

// Writes the gnuplot script "Fit.gp" that draws "Fit.png" from "Fit.csv" (measured and
// simulated voltage against time for charge and discharge, and the hold current), then runs
// gnuplot on it. Returns false, with the reason in `why`, when gnuplot could not be run.
bool plot_fit(std::string& why);

// The same for a joint fit: "Fit.gp" draws one panel per experiment (titles[e] over panel e)
// from the "Fit.csv" of several experiments, whose first column is the experiment's number
// 1..N: measured and simulated voltage of charge and discharge against the time in the step.
bool plot_experiments(const std::vector<std::string>& titles, std::string& why);

}  // namespace cellfit::report
