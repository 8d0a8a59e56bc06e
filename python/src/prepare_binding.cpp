// cellfit.prepare: a cycler's samples held in memory (arrays, or a pandas DataFrame with an
// export's headers) prepared into an Experiment as cellfit-prepare prepares an export, without
// a file.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "export_columns.hpp"
#include "measurement.hpp"
#include "prepare_error.hpp"
#include "prepare_in_memory.hpp"
#include "unit_agreement.hpp"

namespace py = pybind11;

namespace cellfit::python {
namespace {

using prepare::Column;
using prepare::Measurement;

// The values of a DataFrame's column as numbers; dates and times as seconds since the first.
std::vector<double> column_values(py::object frame, const std::string& header) {
  py::object series = frame[py::str(header)];
  // Kind "M" is numpy's code for datetime64. Such a column goes through int64, so that the times
  // become plain numbers that can be subtracted.
  if (py::str(series.attr("dtype").attr("kind")).cast<std::string>() == "M") {
    std::vector<double> ns = numbers(series.attr("astype")("int64").attr("to_numpy")(), header);
    std::vector<double> seconds(ns.size());
    // ns.front() is evaluated only inside the loop, so an empty column gives an empty result.
    for (std::size_t i = 0; i < ns.size(); ++i) seconds[i] = (ns[i] - ns.front()) * 1e-9;
    return seconds;
  }
  return numbers(series.attr("to_numpy")(py::arg("dtype") = "float64"), header);
}

// The steps' labels: each value as text, so that 1 and "1" are the same step.
std::vector<std::string> labels(py::handle values) {
  std::vector<std::string> out;
  // The comparison is by text alone: 1 and 1.0 become "1" and "1.0", two different steps, and None
  // becomes a step named "None".
  for (py::handle value : values) out.push_back(py::str(value).cast<std::string>());
  return out;
}

// Needs the samples to be in m already, as the number of labels is checked against them. Leaves in
// m.step one index into m.step_names per sample, the names standing in order of first appearance.
void set_steps(Measurement& m, const std::vector<std::string>& steps) {
  if (steps.size() != m.size()) {
    throw py::value_error("step holds " + std::to_string(steps.size()) + " labels for " +
                          std::to_string(m.size()) + " samples");
  }
  m.step_column = Column{1, "step", "", 1.0};
  for (const std::string& label : steps) {
    const auto at = std::find(m.step_names.begin(), m.step_names.end(), label);
    // For a label not seen yet, find returns the end, whose distance is the index the label gets
    // when it is appended next. The labels rest, charge, rest give the indices 0, 1, 0 and the
    // names rest, charge.
    m.step.push_back(static_cast<unsigned>(at - m.step_names.begin()));
    if (at == m.step_names.end()) m.step_names.push_back(label);
  }
}

// The samples of a DataFrame, its columns found by their headers as in an export.
Measurement from_frame(py::object frame, std::optional<std::string> step) {
  std::vector<std::string> headers;
  for (py::handle name : frame.attr("columns"))
    headers.push_back(py::str(name).cast<std::string>());
  Measurement m;
  m.file = "the DataFrame";
  const prepare::detail::Quantity* quantities[3] = {&prepare::detail::time_quantity(),
                                                    &prepare::detail::current_quantity(),
                                                    &prepare::detail::voltage_quantity()};
  // The three arrays run in parallel: index q means time, current and voltage in each of them, so
  // their orders must stay the same.
  Column* columns[3] = {&m.time_column, &m.current_column, &m.voltage_column};
  std::vector<double>* values[3] = {&m.time, &m.current, &m.voltage};
  for (int q = 0; q < 3; ++q) {
    const auto match = prepare::detail::find_column(headers, *quantities[q], std::nullopt);
    // A negative field means that no header matched. The message lists the headers present, so
    // that the user can see what to rename.
    if (match.field < 0) {
      throw py::value_error("the DataFrame has no " + std::string(quantities[q]->word) +
                            " column; looked for a header such as " +
                            std::string(quantities[q]->examples) + "; it has " +
                            prepare::detail::listed(headers));
    }
    *columns[q] =
        prepare::detail::make_column(m.file, 0, headers, match, *quantities[q], std::nullopt);
    *values[q] = column_values(frame, columns[q]->header);
    if (columns[q]->unit == prepare::detail::kClockUnit) {
      throw py::value_error("the DataFrame's time column '" + columns[q]->header +
                            "' holds clock times; give it as seconds or as datetime64");
    }
    // Brings the values from the header's unit to the one used from here on; with a scale of
    // 0.001, 3700 becomes 3.7.
    for (double& v : *values[q]) v *= columns[q]->scale;
  }
  // There is no file to count lines in, so the sample's 0-based index stands in for the line
  // number, and messages can point at a row.
  for (std::size_t i = 0; i < m.size(); ++i) m.line.push_back(static_cast<int>(i));
  const std::string step_header = step.value_or("");
  if (!step_header.empty()) {
    set_steps(m, labels(frame[py::str(step_header)]));
    // set_steps names the column "step", so the DataFrame's real header can only be put in
    // afterwards.
    m.step_column->header = step_header;
  }
  // Comes last, once all three columns are read and scaled and the steps are known.
  prepare::detail::agree_units(m);
  return m;
}

// The samples of arrays in s, A and V.
Measurement from_arrays(py::object time, py::object voltage, py::object current, py::object step) {
  Measurement m;
  m.file = "the samples";
  m.time = numbers(time, "time");
  m.voltage = numbers(voltage, "voltage");
  m.current = numbers(current, "current");
  // Arrays have no headers to take a unit from, so the units are fixed here with a scale of 1.
  m.time_column = {1, "time", "s", 1.0};
  m.current_column = {2, "current", "A", 1.0};
  m.voltage_column = {3, "voltage", "V", 1.0};
  // Checked before the loops below, which index the voltages by sample.
  if (m.voltage.size() != m.time.size() || m.current.size() != m.time.size()) {
    throw py::value_error("time, voltage and current hold " + std::to_string(m.time.size()) + ", " +
                          std::to_string(m.voltage.size()) + " and " +
                          std::to_string(m.current.size()) + " values; one of each per sample");
  }
  for (std::size_t i = 0; i < m.size(); ++i) m.line.push_back(static_cast<int>(i));
  if (!step.is_none()) set_steps(m, labels(step));
  for (std::size_t i = 0; i < m.size(); ++i) {
    const double v = m.voltage[i];
    // Written as a negated range so that NaN is refused together with zero and negative values. A
    // voltage given in mV, such as 3700, falls outside the range too, hence the hint in the
    // message.
    if (!(std::isfinite(v) && v > 0.0 && v <= prepare::detail::kMostCellVoltage)) {
      throw py::value_error("voltage[" + std::to_string(i) + "] is " + std::to_string(v) +
                            " V; a cell's voltage in V lies in (0, 5] (mV / 1000)");
    }
  }
  return m;
}

// Applies to both kinds of input, after they have been brought to the same form.
void check_samples(const Measurement& m) {
  if (m.size() < 2) throw py::value_error("fewer than 2 samples");
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!std::isfinite(m.time[i]) || !std::isfinite(m.current[i])) {
      throw py::value_error("sample " + std::to_string(i) + " has a time or current that is " +
                            "not a finite number");
    }
    // Equal neighbouring times pass; only a step back is refused. Both values are known to be
    // finite here, so the comparison cannot be fooled by a NaN.
    if (i > 0 && m.time[i] < m.time[i - 1]) {
      throw py::value_error("time goes back at sample " + std::to_string(i) + ", from " +
                            std::to_string(m.time[i - 1]) + " s to " + std::to_string(m.time[i]) +
                            " s; the test's time never does");
    }
  }
}

}  // namespace

void bind_prepare(py::module_& m) {
  m.def(
      "prepare",
      [](py::object time, py::object voltage, py::object current, py::object step, int records) {
        try {
          // A DataFrame is recognized by its columns attribute, not by its type, so pandas need
          // not be imported. With a voltage given as well, the call is treated as one with arrays.
          const bool frame = py::hasattr(time, "columns") && voltage.is_none();
          if (!frame && (voltage.is_none() || current.is_none())) {
            throw py::value_error("give time, voltage and current, or a DataFrame");
          }
          std::optional<std::string> step_header;
          // The step argument has two meanings: the name of a column with a DataFrame, one label
          // per sample with arrays.
          if (frame && !step.is_none()) step_header = py::str(step).cast<std::string>();
          Measurement samples =
              frame ? from_frame(time, step_header) : from_arrays(time, voltage, current, step);
          check_samples(samples);
          // Checked after the samples, so when both are at fault the message is about the samples.
          if (records < 1 || records > 200) {
            throw py::value_error("records is " + std::to_string(records) +
                                  "; it must be 1 to 200");
          }
          return prepare::prepare_experiment(samples, records);
        } catch (const prepare::PrepareError& error) {
          // Gives the caller one exception type for input that is refused, whether by the checks
          // above or by the preparation itself. The value_errors thrown above are not caught here
          // and reach Python as they are.
          throw py::value_error(error.what());
        }
      },
      py::arg("time"), py::arg("voltage") = py::none(), py::arg("current") = py::none(),
      py::arg("step") = py::none(), py::arg("records") = 200,
      "Prepares the first complete charge / hold / discharge cycle of a cycler's samples as "
      "cellfit-prepare prepares an export, into an Experiment with its Protocol; nothing is "
      "written. Either arrays: time in s (never decreasing), voltage in V, current in A with "
      "the charge positive or negative, and optionally step, one label per sample; or a pandas "
      "DataFrame as `time`, its columns found by their headers as in an export (units from the "
      "headers, datetime64 times, mV under 'Volts' decided), `step` then naming the step "
      "column. The Experiment's notices say what was decided and where the cycle differs from "
      "the model's. Raises ValueError with the reason, naming samples by their 0-based index "
      "('lines').");
}

}  // namespace cellfit::python
