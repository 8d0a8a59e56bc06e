// The picture of the uncertainty: each parameter's profile as the fit walked it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cellfit/fit.hpp"

namespace cellfit::report {

// Whether any parameter has profile points to draw (a fit run with intervals).
bool has_profiles(const std::vector<ParameterEstimate>& parameters);

// The gnuplot script ("Profiles.gp", its data inline) that draws `image` with `terminal` (a
// gnuplot "set terminal" line): one panel per parameter with a profile, the statistic against
// the parameter's physical value (logarithmic for the rate constants and D, whose optimizer
// variable is -ln of the value), the 95 % threshold line, the interval shaded, the best
// point's branches as a line, the branches from other minima within the threshold in their own
// colour with the minimum marked, and held fits that met unsimulable points hollow (their
// statistic bounds the profile from above only).
std::string profiles_script(const std::vector<ParameterEstimate>& parameters,
                            const std::string& image = "Profiles.png",
                            const std::string& terminal =
                                "set terminal pngcairo size 1200,1100 "
                                "font \"sans,11\"");

// Profiles.gp and Profiles.<format> (png, svg or pdf) added to `files` when the result has
// profiles, the image's name to `drawn` when gnuplot drew it.
void add_profiles(const std::vector<ParameterEstimate>& parameters, const std::string& format,
                  std::vector<std::pair<std::filesystem::path, std::string>>& files,
                  std::vector<std::string>& drawn);

}  // namespace cellfit::report
