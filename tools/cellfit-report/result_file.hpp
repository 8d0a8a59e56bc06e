// Reading back the result file that cellfit writes.
#pragma once

#include <filesystem>

namespace cellfit::report {

// The content of "Estimated parameters.csv".
struct EstimatedParameters {
  double objective = 0.0;
  double physical[5] = {};  // k_anode, k_cathode, E0, D_H+, R as printed
  double x[5] = {};         // the optimization variables they come from
};

// Parses the seven lines "Objective Function: F", "Optimized Variables: " and the five
// labelled values. Throws textio::FatalInputError naming the file when a line is missing or
// its value does not read as a number.
EstimatedParameters read_estimated_parameters(const std::filesystem::path& file);

}  // namespace cellfit::report
