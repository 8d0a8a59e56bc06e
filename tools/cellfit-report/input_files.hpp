// What cellfit-report reads besides the experiments: the result files of a fit, each read
// whole with a bound on its size (a FIFO, a device or a link to one is refused, never waited
// on or read without end).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace cellfit::report {

inline constexpr const char* kResultFile = "Estimated parameters.csv";
inline constexpr const char* kReportFile = "Estimation report.json";

// The content of `file`; nothing when it does not exist. Throws std::invalid_argument naming
// the file and the reason when it cannot be read, is no regular file or holds more than
// `max_size` bytes.
std::optional<std::string> read_input_file(const std::filesystem::path& file, std::size_t max_size);

// The estimate of "Estimated parameters.csv" (`text`, its content): the criterion of its
// first line and the optimizer variables of its five labelled physical values (x1 = -ln k_a,
// x2 = -ln k_c, x3 = E0, x4 = -ln D, x5 = R). Throws std::invalid_argument naming the file
// and the line when a line is missing or its value does not read as a number.
struct Estimate {
  double objective = 0.0;
  std::array<double, 5> x = {};
};
Estimate parse_estimated_parameters(const std::string& text);

}  // namespace cellfit::report
