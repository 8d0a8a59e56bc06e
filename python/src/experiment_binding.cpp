// cellfit.Experiment and cellfit.read_experiment.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "bindings.hpp"
#include "cellfit/fit.hpp"
#include "pickling.hpp"

namespace py = pybind11;

namespace cellfit::python {
namespace {

// The voltage range "Voltage data.txt" accepts: any other value is a typo or another unit.
constexpr double kMaxVoltage = 5.0;
constexpr int kMinRecords = 3;

// With no precision given, std::to_chars writes the fewest digits that read back as the same
// double, whatever the locale: 0.1 gives "0.1", where std::to_string would give "0.100000". The
// error messages below can therefore show a value much as the caller typed it. The longest such
// text, for example -2.2250738585072014e-308, takes 24 characters, so the 32 of the buffer suffice
// and the error code needs no test.
std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero, so the end of the text has to come from result.ptr.
  return std::string(buffer, result.ptr);
}

// The checks the reading of an experiment directory makes, in the words of the arguments of
// Experiment(), so that a value no fit can work with is refused where it is given.
double current_of(py::handle value) {
  // number() refuses what is not a number; the test after it refuses numbers a current cannot be.
  // The sign is left free: -0.5 passes, while 0, NaN and the infinities raise.
  const double current = number(value, "current");
  if (!std::isfinite(current) || current == 0.0) {
    throw py::value_error("current is " + shortest(current) +
                          " A; it must be a finite number other than 0");
  }
  return current;
}

// The constructor and the property setters share this check, and `what` carries the argument's
// name, so an interval is refused in the same words wherever it is given.
double interval_of(py::handle value, const std::string& what) {
  const double interval = number(value, what);
  // The finite test is needed beside the sign test because infinity is greater than 0. 0 and -10
  // fail the second half, NaN fails both.
  if (!(std::isfinite(interval) && interval > 0.0)) {
    throw py::value_error(what + " is " + shortest(interval) +
                          " s; it must be finite and positive");
  }
  return interval;
}

// Checks the number of voltages first and then each value, and raises at the first fault. It sees
// one step only: that charge and discharge have equal lengths is for the constructor to compare.
std::vector<double> voltages_of(py::handle value, const std::string& what) {
  std::vector<double> voltages = numbers(value, what);
  if (voltages.size() < static_cast<std::size_t>(kMinRecords) ||
      voltages.size() > static_cast<std::size_t>(kMaxRecords)) {
    // The limits in this message come from the constants, but the docstring of Experiment() spells
    // them out as "3 to 200"; a change of either constant has to be made there too.
    throw py::value_error(what + " holds " + std::to_string(voltages.size()) +
                          " voltages; an experiment has " + std::to_string(kMinRecords) + " to " +
                          std::to_string(kMaxRecords) + " records");
  }
  // The index in the message counts from 0, as Python does: a third charge voltage of 5.2 is
  // reported as "charge[2] is 5.2 V".
  for (std::size_t i = 0; i < voltages.size(); ++i) {
    const double v = voltages[i];
    // The range is open at 0 and closed at kMaxVoltage: 0.0 is refused and 5.0 accepted. The
    // message below writes the 5 out, so it must follow the constant.
    if (!(std::isfinite(v) && v > 0.0 && v <= kMaxVoltage)) {
      throw py::value_error(what + "[" + std::to_string(i) + "] is " + shortest(v) +
                            " V; a measured voltage must be finite and in (0, 5] V");
    }
  }
  return voltages;
}

// Both ends are allowed: with 40 records, 1 and 40 pass, while 0 and 41 raise.
void check_outputs(int outputs, std::size_t records) {
  if (outputs < 1 || static_cast<std::size_t>(outputs) > records) {
    throw py::value_error("outputs is " + std::to_string(outputs) +
                          "; NOUT must be between 1 and the number of records, " +
                          std::to_string(records));
  }
}

}  // namespace

void bind_experiment(py::module_& m) {
  py::class_<Rest> rest(m, "Rest", "A rest at zero current as measured.");
  // The two array properties build a new numpy array at each access, so writing into one from
  // Python does not change the Rest.
  rest.def_readonly("duration", &Rest::duration, "s; 0: no rest")
      .def_property_readonly(
          "times", [](const Rest& r) { return array_of(r.times); }, "s since the rest began")
      .def_property_readonly(
          "voltages", [](const Rest& r) { return array_of(r.voltages); }, "V");
  def_value_type(rest);

  py::class_<Protocol> protocol(m, "Protocol", "The cycle as the cycler ran it.");
  protocol.def_readonly("charge_end_voltage", &Protocol::charge_end_voltage, "V")
      .def_readonly("hold_end_current", &Protocol::hold_end_current, "A")
      .def_readonly("discharge_end_voltage", &Protocol::discharge_end_voltage, "V")
      .def_readonly("before_charge", &Protocol::before_charge)
      .def_readonly("before_discharge", &Protocol::before_discharge)
      .def_readonly("after_discharge", &Protocol::after_discharge);
  def_value_type(protocol);

  py::class_<Experiment> experiment(
      m, "Experiment",
      "One measured cycle: its conditions and the voltages of its records. Read one with "
      "read_experiment, or make one from numbers; the values are checked as the reading of "
      "a directory checks them, and ValueError names the argument.");
  experiment
      .def(py::init([](py::object current, py::object charge_interval,
                       py::object discharge_interval, py::object charge, py::object discharge,
                       std::optional<int> outputs, std::string directory) {
             // Each check raises before `e` is returned, so Python never receives an Experiment
             // that is only partly filled. The members not set here, such as protocol and notices,
             // keep their defaults.
             Experiment e;
             e.directory = std::move(directory);
             e.current = current_of(current);
             e.charge_interval = interval_of(charge_interval, "charge_interval");
             e.discharge_interval = interval_of(discharge_interval, "discharge_interval");
             e.charge = voltages_of(charge, "charge");
             e.discharge = voltages_of(discharge, "discharge");
             // Compared only after each list has passed its own checks, so a bad count or value in
             // one list is reported before a difference in length.
             if (e.charge.size() != e.discharge.size()) {
               throw py::value_error(
                   "charge and discharge hold " + std::to_string(e.charge.size()) + " and " +
                   std::to_string(e.discharge.size()) + " voltages; each record has one of each");
             }
             // This has to follow the assignment of `charge`, which gives both the default and the
             // upper limit: 50 records and outputs=None make 50. The cast to int loses nothing,
             // since voltages_of has limited the size to kMaxRecords.
             e.outputs = outputs.value_or(static_cast<int>(e.charge.size()));
             check_outputs(e.outputs, e.charge.size());
             return e;
           }),
           py::arg("current"), py::arg("charge_interval"), py::arg("discharge_interval"),
           py::arg("charge"), py::arg("discharge"), py::arg("outputs") = py::none(),
           py::arg("directory") = "",
           "current in A (the charge's; the discharge runs at -current), the output intervals "
           "of charge and hold and of discharge in s, the measured voltages of the records "
           "(V, 3 to 200 of each), NOUT (default: the number of records) and a name for the "
           "reports.")
      .def_readwrite("directory", &Experiment::directory, "where it was read; empty when made")
      .def_property(
          "current", [](const Experiment& e) { return e.current; },
          [](Experiment& e, py::object v) { e.current = current_of(v); }, "A, the charge current")
      .def_property(
          "charge_interval", [](const Experiment& e) { return e.charge_interval; },
          [](Experiment& e, py::object v) {
            // The check runs before the assignment, so a refused value leaves the old interval in
            // place.
            e.charge_interval = interval_of(v, "charge_interval");
          },
          "s, output interval of charge and hold")
      .def_property(
          "discharge_interval", [](const Experiment& e) { return e.discharge_interval; },
          [](Experiment& e, py::object v) {
            e.discharge_interval = interval_of(v, "discharge_interval");
          },
          "s, output interval of discharge")
      .def_property(
          "outputs", [](const Experiment& e) { return e.outputs; },
          [](Experiment& e, int outputs) {
            // As in the constructor, the limit is the number of charge voltages. The test comes
            // first, so a refused number leaves `outputs` as it was.
            check_outputs(outputs, e.charge.size());
            e.outputs = outputs;
          },
          "NOUT, 1..records")
      .def_property(
          "charge", [](const Experiment& e) { return array_of(e.charge); },
          [](Experiment& e, py::object v) { e.charge = voltages_of(v, "charge"); },
          "the measured charge voltage of each record, V (a copy)")
      .def_property(
          "discharge", [](const Experiment& e) { return array_of(e.discharge); },
          [](Experiment& e, py::object v) { e.discharge = voltages_of(v, "discharge"); },
          "the measured discharge voltage of each record, V (a copy)")
      .def_property_readonly(
          "records", [](const Experiment& e) { return e.charge.size(); }, "NDATA")
      .def_readonly("protocol", &Experiment::protocol,
                    "the cycle as measured, when the directory holds one; else None")
      .def_readonly("notices", &Experiment::notices,
                    "the console lines its reading produced (zero padding)");
  def_value_type(experiment);

  // The caster from pybind11/stl/filesystem.h converts the argument, so `path` may be a str or an
  // os.PathLike object such as pathlib.Path.
  m.def(
      "read_experiment", [](const std::filesystem::path& path) { return read_experiment(path); },
      py::arg("path"),
      "Reads the experiment of a directory (\"Voltage data.txt\", \"Experimental "
      "conditions.txt\" and the protocol when there is one), checked as cellfit checks it. "
      "Raises ValueError with cellfit's message.");
}

}  // namespace cellfit::python
