// Reading back the result file that cellfit writes.
#pragma once

#include <filesystem>
#include <string>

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

// Whether "Estimation report.json" in the working directory belongs to the result file: the
// report names the run that wrote it and holds the result file it wrote with it. Returns the
// console line that says which run the report is from, or, as a warning, that it is from
// another run than `result_text` (the content of "Estimated parameters.csv") or cannot be
// read; empty when there is no report.
std::string report_provenance(const std::string& result_text);

// The whole content of `file`, or empty when it cannot be read.
std::string file_text(const std::filesystem::path& file);

}  // namespace cellfit::report
