/*
 * Turns the seven text lines of a fit result back into numbers and checks whether a JSON report
 * belongs to the same fit. Reading the parameters stops at the first missing line or unreadable
 * parameter value, while the provenance check answers with a console sentence. That check loads
 * the report through file_text and compares the result text stored inside it with the text the
 * caller passes in.
 */
#include "result_file.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cellfit/textio.hpp"

namespace cellfit::report {
namespace {

// The number after the last colon of `line`, or NaN.
double value_after_label(const std::string& line) {
  const std::size_t colon = line.rfind(':');
  if (colon == std::string::npos) return std::nan("");
  const char* start = line.c_str() + colon + 1;
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start) return std::nan("");
  // Only blanks, tabs and the carriage return that binary reading keeps may follow the number, so
  // "R: 0.5 ohm" gives NaN, not 0.5.
  for (const char* rest = end; *rest != '\0'; ++rest) {
    if (*rest != ' ' && *rest != '\r' && *rest != '\t') return std::nan("");
  }
  return value;
}

}  // namespace

EstimatedParameters read_estimated_parameters(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw textio::FatalInputError("cannot open file " + file.string());
  std::string lines[7];
  for (std::string& line : lines) {
    if (!std::getline(in, line)) {
      throw textio::FatalInputError(file.string() + ": fewer than seven lines");
    }
  }
  EstimatedParameters result;
  result.objective = value_after_label(lines[0]);
  for (int i = 0; i < 5; ++i) {
    result.physical[i] = value_after_label(lines[2 + i]);
    if (std::isnan(result.physical[i])) {
      throw textio::FatalInputError(file.string() + ": line " + std::to_string(3 + i) +
                                    " holds no value");
    }
  }
  // x1, x2 and x4 are negative logarithms of the rate constants and the diffusion coefficient.
  result.x[0] = -std::log(result.physical[0]);
  result.x[1] = -std::log(result.physical[1]);
  result.x[2] = result.physical[2];
  result.x[3] = -std::log(result.physical[3]);
  result.x[4] = result.physical[4];
  return result;
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string report_provenance(const std::string& result_text) {
  const std::filesystem::path report = "Estimation report.json";
  std::error_code error;
  if (!std::filesystem::exists(report, error)) return "";
  // With exceptions switched off, malformed text gives a discarded value that is not an object, so
  // it ends in the warning below.
  const nlohmann::json parsed = nlohmann::json::parse(file_text(report), nullptr, false);
  const auto run = parsed.is_object() ? parsed.find("run") : parsed.end();
  if (!parsed.is_object() || run == parsed.end() || !run->is_object()) {
    return "Warning: \"Estimation report.json\" names no run; it may be from another run "
           "than \"Estimated parameters.csv\"";
  }
  const std::string mode = run->value("mode", std::string("?"));
  const std::string when = run->value("finished_at", std::string("?"));
  // The match is exact, so even a different line ending counts as another run.
  if (run->value("result_file_text", std::string()) != result_text) {
    return "Warning: \"Estimation report.json\" is from the " + mode + " run of " + when +
           ", which wrote another \"Estimated parameters.csv\": the result file is from a later "
           "run (plain cellfit writes the result file alone), and the report describes another "
           "fit";
  }
  return "\"Estimation report.json\" belongs to this result: the " + mode + " run of " + when;
}

}  // namespace cellfit::report
