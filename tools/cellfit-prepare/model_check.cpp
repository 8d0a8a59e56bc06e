/*
 * Runs the prepared cycle once from the starting guess and puts a failure into one sentence for
 * the user. The two number files and the parsed protocol fill the simulation's conditions, and the
 * number of the failed step then selects the name and last time to report. Likely causes come from
 * comparing the current and voltages with the constants below. An empty string covers both a cycle
 * that simulates and input this check cannot use, so it is no proof of success.
 */
#include "model_check.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "bundled_inputs.hpp"
#include "cellfit/simulate.hpp"
#include "protocol_file.hpp"

namespace cellfit::prepare {
namespace {

// The model cell's own cycle, as the bundled example runs it: beyond ten times its current or
// far outside its voltage window, a failure at the guess is the likely consequence.
constexpr double kModelCurrent = 0.02;                                      // A
constexpr double kModelHoldVoltage = 1.7, kModelDischargeEndVoltage = 0.8;  // V
constexpr double kCurrentFactor = 10.0;
constexpr double kVoltageMargin = 0.5;  // V

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// The whitespace-separated numbers of the directory's `file`, else of the bundled one; the
// file's name for messages in `shown`.
std::optional<std::vector<double>> numbers(const std::filesystem::path& dir, std::string_view file,
                                           std::string& shown) {
  std::string text;
  const std::filesystem::path own = dir / file;
  std::error_code error;
  // The error_code form does not throw: a path whose status cannot be read counts as no regular
  // file, and the bundled text is used.
  if (std::filesystem::is_regular_file(own, error)) {
    std::ifstream in(own);
    std::ostringstream content;
    content << in.rdbuf();
    // A file that is there but cannot be opened gives nullopt; falling back to the bundled values
    // would check another guess than the fit's.
    if (!in) return std::nullopt;
    text = content.str();
    shown = own.string();
  } else {
    for (const BundledInput& input : bundled_inputs()) {
      if (input.file == file) text = std::string(input.content);
    }
    shown = "the bundled example's " + std::string(file);
  }
  std::istringstream in(text);
  std::vector<double> out;
  // Reading stops at the first token that is not a number: "1.5 2 abc 3" gives 1.5 and 2.
  for (double value = 0.0; in >> value;) out.push_back(value);
  return out;
}

}  // namespace

std::string cycle_at_guess(const std::filesystem::path& dir, double current,
                           const Sampling& sampling, const std::string& protocol) {
  std::string guess_file, tolerance_file;
  const auto guess = numbers(dir, "guess.txt", guess_file);
  const auto settings = numbers(dir, "daeinput.txt", tolerance_file);
  const auto parsed = protocol_from_text(protocol);
  // Must precede the indexing below: x takes five values, and the tolerances are the third and
  // fourth settings. Further values are ignored.
  if (!guess || guess->size() < 5 || !settings || settings->size() < 4 || !parsed) return "";
  CycleConditions conditions;
  conditions.current = current;
  conditions.charge_interval = sampling.charge_interval;
  conditions.discharge_interval = sampling.discharge_interval;
  conditions.records = sampling.records;
  conditions.outputs = sampling.records;
  conditions.tolerances = {(*settings)[2], (*settings)[3]};
  conditions.protocol = parsed;
  const Vector5 x = {(*guess)[0], (*guess)[1], (*guess)[2], (*guess)[3], (*guess)[4]};
  Simulation simulation;
  try {
    simulation = simulate(x, conditions);
  } catch (const std::invalid_argument&) {
    return "";  // conditions the fit refuses with its own words
  }
  if (simulation.failed_step == 0) return "";
  // failed_step counts from 1 in the order of both lists, which must stay matched: 3 gives
  // "discharge" and simulation.discharge, 4 the rest, although that comes before the discharge.
  constexpr const char* kSteps[] = {"charge", "voltage hold", "discharge",
                                    "rest before the discharge"};
  const SimulatedStep* steps[] = {&simulation.charge, &simulation.hold, &simulation.discharge,
                                  &simulation.rest_before_discharge};
  const int failed = simulation.failed_step;
  const SimulatedStep& step = *steps[failed - 1];
  std::string out = "the prepared cycle cannot be simulated at the guess (" + guess_file +
                    ", tolerances of " + tolerance_file + "): its " + kSteps[failed - 1] +
                    " fails " +
                    (step.times.empty() ? std::string("at its start")
                                        : "after " + format("%.6g s", step.times.back())) +
                    " (integrator code " + std::to_string(step.idid) + ")";
  std::string causes;
  // The limit is 10 * 0.02 = 0.2 A on the magnitude, so the sign does not matter: 20 mA read as 20
  // A is reported, 0.1 A is not.
  if (std::fabs(current) > kCurrentFactor * kModelCurrent) {
    causes += "the current " + format("%.6g A", current) + " is far beyond the model cell's " +
              format("%.3g A", kModelCurrent) + " (a current in mA read as A?)";
  }
  // Either end is enough, above 1.7 + 0.5 = 2.2 V or below 0.8 - 0.5 = 0.3 V: a cycle from 2.5 to
  // 4.2 V is reported for its upper end.
  if (parsed->charge_end_voltage > kModelHoldVoltage + kVoltageMargin ||
      parsed->discharge_end_voltage < kModelDischargeEndVoltage - kVoltageMargin) {
    causes += std::string(causes.empty() ? "" : "; ") + "the cycle's voltages, from " +
              format("%.4g", parsed->discharge_end_voltage) + " to " +
              format("%.4g V", parsed->charge_end_voltage) + ", lie outside the model cell's " +
              format("%.3g", kModelDischargeEndVoltage) + " to " +
              format("%.3g V", kModelHoldVoltage) + " (a cell the model does not describe?)";
  }
  return out + (causes.empty() ? "" : "; likely cause: " + causes);
}

}  // namespace cellfit::prepare
