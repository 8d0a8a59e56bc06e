/*
 * Converts experiments and protocols between the library's public types and those the estimation
 * and the cell model use, and reads an experiment from a directory. Reading goes from the
 * directory reader through to_experiment, which copies without checking. The other way,
 * to_estimation_experiment checks sizes, voltages, conditions and protocol in turn and throws at
 * the first fault. Input faults found on either path surface as std::invalid_argument.
 */
#include "experiments.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cellfit/estimation.hpp"
#include "cellfit/estimation/protocol_file.hpp"
#include "cellfit/least_squares/problem.hpp"
#include "cellfit/textio.hpp"
#include "messages.hpp"

namespace cellfit {

// The range check below uses estimation::kMaxRecords, so a different public kMaxRecords would
// promise callers a limit that is not the one applied.
static_assert(kMaxRecords == estimation::kMaxRecords,
              "an experiment holds as many records as the specified run reads");

namespace detail {
namespace {

// The voltage range of "Voltage data.txt": any other value is a typo or another unit.
constexpr double kMaxVoltage = 5.0;
constexpr int kMinRecords = 3;

// The two overloads are told apart by argument type alone. They carry times and voltages over as
// they are, without comparing their lengths.
Rest rest_of(const cellmodel::Rest& rest) {
  return {rest.duration, rest.times, rest.voltages};
}

cellmodel::Rest rest_of(const Rest& rest) {
  return {rest.duration, rest.times, rest.voltages};
}

}  // namespace

cellmodel::Protocol to_cellmodel_protocol(const Protocol& p) {
  cellmodel::Protocol out;
  out.charge_end_voltage = p.charge_end_voltage;
  out.hold_end_current = p.hold_end_current;
  out.discharge_end_voltage = p.discharge_end_voltage;
  out.before_charge = rest_of(p.before_charge);
  out.before_discharge = rest_of(p.before_discharge);
  out.after_discharge = rest_of(p.after_discharge);
  return out;
}

Protocol to_experiment_protocol(const cellmodel::Protocol& p) {
  // The initialisers are positional: swapping two voltages or two rests would still compile.
  return {p.charge_end_voltage,     p.hold_end_current,          p.discharge_end_voltage,
          rest_of(p.before_charge), rest_of(p.before_discharge), rest_of(p.after_discharge)};
}

Experiment to_experiment(const estimation::Experiment& experiment,
                         std::vector<std::string> notices) {
  Experiment out;
  out.directory = experiment.directory;
  out.current = experiment.conditions.current;
  out.charge_interval = experiment.conditions.charge_interval;
  out.discharge_interval = experiment.conditions.discharge_interval;
  out.outputs = experiment.conditions.nout;
  // Column 0 of a record is charge and column 1 discharge; to_estimation_experiment fills them in
  // the same order.
  for (int i = 0; i < experiment.ndata; ++i) {
    out.charge.push_back(experiment.measured.record[i][0]);
    out.discharge.push_back(experiment.measured.record[i][1]);
  }
  if (experiment.protocol) {
    out.protocol = to_experiment_protocol(*experiment.protocol);
  }
  out.notices = std::move(notices);
  return out;
}

estimation::Experiment to_estimation_experiment(const Experiment& experiment, int number) {
  const std::string name = "experiment " + std::to_string(number) +
                           (experiment.directory.empty() ? "" : " (" + experiment.directory + ")");
  // Throws on every call, so the code after each check can rely on what was checked. A message
  // starts like "experiment 2 (dir): ", without the brackets when the directory is empty.
  const auto refuse = [&](const std::string& what) {
    throw std::invalid_argument(name + ": " + what);
  };
  const std::size_t records = experiment.charge.size();
  // This comes first because one count then bounds the loop over both columns: with 12 charge and
  // 11 discharge values it would read past the shorter one.
  if (experiment.discharge.size() != records) {
    refuse("it has " + std::to_string(records) + " charge and " +
           std::to_string(experiment.discharge.size()) +
           " discharge voltages; each record holds one of each");
  }
  // Must precede the copy into measured.record, and it also keeps the count within int for ndata.
  if (records < static_cast<std::size_t>(kMinRecords) ||
      records > static_cast<std::size_t>(estimation::kMaxRecords)) {
    refuse("the record count is " + std::to_string(records) + "; it must be between " +
           std::to_string(kMinRecords) + " and " + std::to_string(estimation::kMaxRecords));
  }
  estimation::Experiment out;
  out.directory = experiment.directory;
  out.ndata = static_cast<int>(records);
  const std::vector<double>* columns[2] = {&experiment.charge, &experiment.discharge};
  constexpr const char* kColumnNames[2] = {"charge", "discharge"};
  // The whole charge column is checked before discharge, so a bad charge record 9 is reported
  // ahead of a bad discharge record 2.
  for (int column = 0; column < 2; ++column) {
    for (std::size_t i = 0; i < records; ++i) {
      const double v = (*columns[column])[i];
      if (!(std::isfinite(v) && v > 0.0 && v <= kMaxVoltage)) {
        refuse("record " + std::to_string(i + 1) + " (" + kColumnNames[column] +
               "): the measured voltage is " + shortest(v) + "; it must be finite and in (0, 5] V");
      }
      out.measured.record[i][column] = v;
    }
  }
  // Either sign passes. NaN compares unequal to 0, so it takes the isfinite test to refuse it.
  if (!std::isfinite(experiment.current) || experiment.current == 0.0) {
    refuse("the applied current is " + shortest(experiment.current) +
           "; it must be a finite number other than 0");
  }
  for (const auto& [what, value] :
       {std::pair{"the output interval of charge and hold", experiment.charge_interval},
        std::pair{"the output interval of discharge", experiment.discharge_interval}}) {
    if (!(std::isfinite(value) && value > 0.0)) {
      refuse(std::string(what) + " is " + shortest(value) + "; it must be finite and positive");
    }
  }
  // With 20 records, 1 to 20 pass and 21 is refused.
  if (experiment.outputs < 1 || experiment.outputs > out.ndata) {
    refuse("the output count NOUT is " + std::to_string(experiment.outputs) +
           "; it must be between 1 and the record count " + std::to_string(out.ndata));
  }
  if (experiment.protocol) {
    out.protocol = to_cellmodel_protocol(*experiment.protocol);
    // An empty string means the protocol is accepted. The test takes the cell model's type, hence
    // the conversion first.
    if (const std::string why = estimation::protocol_error(*out.protocol); !why.empty()) {
      refuse("its protocol: " + why);
    }
  }
  out.conditions = {experiment.current, experiment.charge_interval, experiment.discharge_interval,
                    experiment.outputs};
  return out;
}

}  // namespace detail

Experiment read_experiment(const std::filesystem::path& directory) {
  std::vector<std::string> notices;
  try {
    const estimation::Experiment experiment =
        least_squares::read_experiment_directory(directory.string(), notices);
    // A separate statement from the reading, so the notices are complete before they are moved.
    return detail::to_experiment(experiment, std::move(notices));
  } catch (const textio::FatalInputError& error) {
    throw std::invalid_argument(error.what());
  }
}

}  // namespace cellfit
