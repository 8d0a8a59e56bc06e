// The picture of a fit, drawn by gnuplot when it is installed.
#pragma once

#include <string>

namespace cellfit::report {

// Writes the gnuplot script "Fit.gp" that draws "Fit.png" from "Fit.csv" (measured and
// simulated voltage against time for charge and discharge, and the hold current), then runs
// gnuplot on it. Returns false, with the reason in `why`, when gnuplot could not be run.
bool plot_fit(std::string& why);

}  // namespace cellfit::report
