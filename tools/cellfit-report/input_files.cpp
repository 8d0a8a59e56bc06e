/*
 * Reads a fit's result file whole and turns its labelled lines into the optimizer's variables. A
 * missing file is an empty optional, while unreadable or malformed content becomes
 * std::invalid_argument, so callers can treat absence as a normal case.
 */
#include "input_files.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "cellfit/safety.hpp"

namespace cellfit::report {
namespace {

// The number after the last colon of `line`, or NaN.
double value_after_label(const std::string& line) {
  // The last colon counts, so a label may contain colons itself. Only blanks, tabs and a carriage
  // return may follow the number: "a: b: 3.5\r" gives 3.5, "a: 3.5 V" gives NaN.
  const std::size_t colon = line.rfind(':');
  if (colon == std::string::npos) return std::nan("");
  const char* start = line.c_str() + colon + 1;
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start) return std::nan("");
  for (const char* rest = end; *rest != '\0'; ++rest) {
    if (*rest != ' ' && *rest != '\r' && *rest != '\t') return std::nan("");
  }
  return value;
}

}  // namespace

std::optional<std::string> read_input_file(const std::filesystem::path& file,
                                           std::size_t max_size) {
  try {
    std::optional<safety::BoundedInputFile> in = safety::BoundedInputFile::open(file, max_size);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[65536];
    while (const std::size_t got = in->read(buffer, sizeof buffer)) text.append(buffer, got);
    return text;
  } catch (const safety::InputFileError& error) {
    throw std::invalid_argument("cannot read file " + file.string() + ": " + error.what());
  }
}

Estimate parse_estimated_parameters(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size() && lines.size() < 7) {
    // A last line without a newline still counts: find then returns npos, the minimum makes it the
    // text's size, and start moves past the end.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 7) {
    throw std::invalid_argument(std::string(kResultFile) + ": fewer than seven lines");
  }
  Estimate estimate;
  // Not checked, unlike the five values below: an unreadable criterion stays NaN.
  estimate.objective = value_after_label(lines[0]);
  double physical[5];
  for (int i = 0; i < 5; ++i) {
    physical[i] = value_after_label(lines[static_cast<std::size_t>(2 + i)]);
    if (std::isnan(physical[i])) {
      throw std::invalid_argument(std::string(kResultFile) + ": line " + std::to_string(3 + i) +
                                  " holds no value");
    }
  }
  // x1, x2 and x4 are negative logarithms of the rate constants and the diffusion coefficient,
  // which must be positive for that.
  for (const int i : {0, 1, 3}) {
    if (!(physical[i] > 0.0)) {
      throw std::invalid_argument(std::string(kResultFile) + ": line " + std::to_string(3 + i) +
                                  ": " + lines[static_cast<std::size_t>(2 + i)] +
                                  " is not a positive number");
    }
  }
  // A physical value of 1e-10 becomes about 23.03; the third and fifth are taken as they stand.
  estimate.x = {-std::log(physical[0]), -std::log(physical[1]), physical[2], -std::log(physical[3]),
                physical[4]};
  return estimate;
}

}  // namespace cellfit::report
