// cellfit.simulate and the Simulation it returns.
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "cellfit/simulate.hpp"
#include "pickling.hpp"

namespace py = pybind11;

namespace cellfit::python {
namespace {

// The records per step: 1 to the most "Voltage data.txt" holds.
int records_of(py::object value) {
  // In Python bool is a subclass of int, so without the second test True would pass as a count of
  // 1. A float such as 200.0 is not converted either: it goes straight to the error at the end.
  if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
    int overflow = 0;
    // A value too large for long long raises nothing here: 10**30 gives -1 with overflow set to 1,
    // and so gets the same range message as 0 does.
    const long long records = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && records >= 1 && records <= kMaxRecords) {
      return static_cast<int>(records);
    }
    // The call above returns -1 both for a real -1 and for a failed conversion; only a pending
    // Python exception tells them apart. It is passed on before the message below calls into
    // Python again.
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  throw py::value_error("the record count is " + std::string(py::str(value)) +
                        "; it must be between 1 and " + std::to_string(kMaxRecords));
}

// A step whose first integrator call failed before it got anywhere holds only its starting
// state, at t = 0: values no simulation produced, which would pass for voltages.
void refuse_unstarted_steps(const Simulation& s, const Vector5& x) {
  // In the order in which they are tested, so the first match names the step in the message. The
  // rest after the discharge is not among them: its failure raises nothing here.
  const std::pair<const char*, const SimulatedStep*> steps[] = {
      {"charge", &s.charge},
      {"hold", &s.hold},
      {"discharge", &s.discharge},
      {"rest before the discharge", &s.rest_before_discharge}};
  for (const auto& [name, step] : steps) {
    // All three conditions count. A step that fails later has a negative idid too, but if its
    // first output is at 12.5 s, say, it is kept with what it reached. The test for emptiness must
    // come before front(), which is undefined on an empty vector.
    if (step->idid < 0 && !step->times.empty() && step->times.front() == 0.0) {
      std::string point;
      // Python's own float text keeps small values readable: 1e-07 stays "1e-07", where
      // std::to_string would give "0.000000". The separator is left out while point is still
      // empty.
      for (const double v : x)
        point += (point.empty() ? "" : ", ") + std::string(py::str(py::float_(v)));
      throw py::value_error("the cycle cannot be simulated at x = [" + point + "]: the " + name +
                            " failed at its start (IDID " + std::to_string(step->idid) + ")");
    }
  }
}

}  // namespace

// Registers the three result classes before the function that returns them, the parts ahead of the
// Simulation that holds them, so that generated signatures show Python names.
void bind_simulate(py::module_& m) {
  py::class_<SimulatedStep> step(m, "SimulatedStep", "One step of a simulated cycle.");
  step.def_property_readonly(
          "t", [](const SimulatedStep& s) { return array_of(s.times); },
          "the time of each output, s since the step began")
      .def_property_readonly(
          "y",
          [](const SimulatedStep& s) { return array_of(s.states.data(), s.times.size(), kStates); },
          "the state y1..y7 of each output, one row per output (y7: the voltage in charge "
          "and discharge, the current in the hold)")
      .def_readonly("idid", &SimulatedStep::idid,
                    "the code of its last integrator call: 5 ended at its end condition, 3 "
                    "reached its last output first, negative failed, 0 did not run");
  def_value_type(step);

  py::class_<SimulatedRecords> rest_records(m, "SimulatedRecords",
                                            "The records of a rest as the fit compares them.");
  rest_records
      .def_property_readonly(
          "t", [](const SimulatedRecords& r) { return array_of(r.times); },
          "the time of each record, s since the rest began")
      .def_property_readonly(
          "v", [](const SimulatedRecords& r) { return array_of(r.voltages); },
          "the simulated voltage each record is compared with, V");
  def_value_type(rest_records);

  py::class_<Simulation> simulation(m, "Simulation", "One simulated cycle.");
  // A step read from a Simulation is a reference into it, not a copy; pybind11 keeps the
  // Simulation alive as long as Python holds the step.
  simulation.def_readonly("charge", &Simulation::charge)
      .def_readonly("hold", &Simulation::hold)
      .def_readonly("discharge", &Simulation::discharge)
      .def_readonly("rest_before_discharge", &Simulation::rest_before_discharge,
                    "with a protocol, an output at each record time of the rest and at its end")
      .def_readonly("rest_after_discharge", &Simulation::rest_after_discharge,
                    "with a protocol, an output at each record time of the rest, as far as the "
                    "model lasts")
      .def_readonly("failed_step", &Simulation::failed_step,
                    "with a protocol, the first of charge, hold, discharge and the rest before "
                    "it (1..4) that failed, 0 when none did")
      .def_readonly("rest_before_discharge_records", &Simulation::rest_before_discharge_records)
      .def_readonly("rest_after_discharge_records", &Simulation::rest_after_discharge_records,
                    "those up to 300 s, the last voltage reached beyond where the model gave out")
      .def_property_readonly(
          "record_times",
          [](const Simulation& s) {
            std::vector<double> rows;
            // Interleaves the two series row by row: charge times 10, 20 and discharge times 12,
            // 24 become 10, 12, 20, 24, read as two rows of two. The charge series sets the count,
            // so the discharge series must be at least as long.
            for (std::size_t i = 0; i < s.charge_times.size(); ++i) {
              rows.push_back(s.charge_times[i]);
              rows.push_back(s.discharge_times[i]);
            }
            return array_of(rows.data(), s.charge_times.size(), 2);
          },
          "records x 2: when each record of charge and discharge was measured, s since its "
          "step began")
      .def_property_readonly(
          "compared", [](const Simulation& s) { return array_of(s.compared()); },
          "every simulated value the fit compares, in the order of its residual vector: the "
          "charge records, the discharge records, the rests' records")
      .def_property_readonly(
          "records",
          [](const Simulation& s) {
            std::vector<double> rows;
            // Same row layout as record_times, here with voltages: 3.9, 4.0 in charge and 3.7, 3.6
            // in discharge become the rows (3.9, 3.7) and (4.0, 3.6). This loop too relies on a
            // discharge value for each charge value.
            for (std::size_t i = 0; i < s.charge_records.size(); ++i) {
              rows.push_back(s.charge_records[i]);
              rows.push_back(s.discharge_records[i]);
            }
            return array_of(rows.data(), s.charge_records.size(), 2);
          },
          "records x 2: the charge and discharge voltage of each record as the fit compares "
          "them with a measurement (a record beyond a step's end has its last voltage; NaN "
          "where the step stored nothing), the columns of \"Voltage data.txt\"")
      .def_property_readonly(
          "step_ends",
          [](const Simulation& s) {
            return array_of(std::vector<double>(s.step_ends.begin(), s.step_ends.end()));
          },
          "when charge, hold and discharge ended: the time of each one's last output, s since "
          "it began");
  def_value_type(simulation);

  m.def(
      "simulate",
      [](py::object x, py::object current, py::object charge_interval,
         py::object discharge_interval, py::object records, std::optional<int> outputs, double rtol,
         double atol, std::optional<Protocol> protocol) {
        const Vector5 point = five_numbers(x, "x");
        // Stops at the first parameter that is NaN or infinite, before any simulation starts. The
        // message counts from 1 as the documentation of x does: a NaN at j = 2 is reported as "x3
        // is nan".
        for (std::size_t j = 0; j < point.size(); ++j) {
          if (!std::isfinite(point[j])) {
            throw py::value_error("x: x" + std::to_string(j + 1) + " is " +
                                  std::string(py::str(py::float_(point[j]))) +
                                  "; the cycle is simulated at finite parameters only");
          }
        }
        CycleConditions conditions;
        conditions.current = number(current, "current");
        conditions.charge_interval = number(charge_interval, "charge_interval");
        conditions.discharge_interval = number(discharge_interval, "discharge_interval");
        conditions.records = records_of(records);
        // Must follow the assignment of records, which it falls back on: with records = 100 and no
        // outputs given, both are 100; with outputs = 400 the records stay at 100.
        conditions.outputs = outputs.value_or(conditions.records);
        // Filled by position, relative tolerance first. Both are doubles, so swapping them would
        // compile without complaint.
        conditions.tolerances = {rtol, atol};
        // None from Python arrives as an empty optional and stays one; the parameter is not used
        // again after the move.
        conditions.protocol = std::move(protocol);
        // Declared outside the block so that the result outlives the release of the interpreter
        // lock.
        Simulation cycle;
        {
          // Lets other Python threads run during the simulation. That is possible because every
          // argument has been converted to plain C++ values by now; no Python object may be
          // touched inside this block. The lock is taken back at the closing brace, also when
          // simulate throws.
          py::gil_scoped_release release;
          cycle = simulate(point, conditions);
        }
        // Has to come after the block, since building its message creates Python objects and needs
        // the lock. When it throws, the caller gets the ValueError and no Simulation at all.
        refuse_unstarted_steps(cycle, point);
        return cycle;
      },
      py::arg("x"), py::arg("current"), py::arg("charge_interval"), py::arg("discharge_interval"),
      py::arg("records") = 200, py::arg("outputs") = py::none(),
      py::arg("rtol") = IntegratorTolerances{}.rtol, py::arg("atol") = IntegratorTolerances{}.atol,
      py::arg("protocol") = py::none(),
      "Simulates one cycle at x (x1 = -ln k_a, x2 = -ln k_c, x3 = E0 / V, x4 = -ln D, "
      "x5 = R / ohm) at the charge current (A) with the output intervals (s) of charge and "
      "hold and of discharge, `records` records per step (1 to 200, as \"Voltage data.txt\" "
      "holds) and NOUT = `outputs` integrator calls per step (default: records), in memory, "
      "as the fit simulates it. Returns a Simulation: its records (records x 2) and step_ends "
      "(3) as numpy arrays, and each step's outputs; a step that failed on its way has its "
      "negative idid, and its records the last voltage it reached, as the fit compares them. "
      "Raises ValueError with cellfit's message for conditions no cycle can be simulated with, "
      "for x not finite, and when a step fails at its start (no voltage of it is simulated: "
      "the fit's criterion there is its penalty). With `protocol` (an Experiment's), the cycle "
      "as the cycler ran it: its limits, and its rests, as the fit of that experiment "
      "simulates them.");
}

}  // namespace cellfit::python
