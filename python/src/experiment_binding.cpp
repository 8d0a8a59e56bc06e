// cellfit.Experiment and cellfit.read_experiment.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "bindings.hpp"
#include "cellfit/fit.hpp"

namespace py = pybind11;

namespace cellfit::python {

// Registers the classes first and read_experiment last, so that pybind11 can write the signature
// in its docstring with Python class names. Errors thrown by the conversions in the lambdas reach
// Python as ValueError.
void bind_experiment(py::module_& m) {
  // No constructor is bound, so Python code cannot make a Rest itself. Both array properties build
  // a new numpy array at each read; writing into one leaves the Rest unchanged.
  py::class_<Rest>(m, "Rest", "A rest at zero current as measured.")
      .def_readonly("duration", &Rest::duration, "s; 0: no rest")
      .def_property_readonly(
          "times", [](const Rest& r) { return array_of(r.times); }, "s since the rest began")
      .def_property_readonly(
          "voltages", [](const Rest& r) { return array_of(r.voltages); }, "V");

  py::class_<Protocol>(m, "Protocol", "The cycle as the cycler ran it.")
      .def_readonly("charge_end_voltage", &Protocol::charge_end_voltage, "V")
      .def_readonly("hold_end_current", &Protocol::hold_end_current, "A")
      .def_readonly("discharge_end_voltage", &Protocol::discharge_end_voltage, "V")
      .def_readonly("before_charge", &Protocol::before_charge)
      .def_readonly("before_discharge", &Protocol::before_discharge)
      .def_readonly("after_discharge", &Protocol::after_discharge);

  // The charge and discharge getters return copies, so e.charge[0] = 3.5 changes a temporary array
  // and not the experiment; assign a whole sequence instead. The setters convert before they
  // assign, so a refused value leaves the old voltages in place.
  py::class_<Experiment>(m, "Experiment",
                         "One measured cycle: its conditions and the voltages of its records. "
                         "Read one with read_experiment, or make one from numbers.")
      .def(py::init([](py::object current, py::object charge_interval,
                       py::object discharge_interval, py::object charge, py::object discharge,
                       std::optional<int> outputs, std::string directory) {
             Experiment e;
             e.directory = std::move(directory);
             // The numeric arguments arrive as plain py::object so that number and numbers can
             // refuse them with a ValueError naming the argument. Typed parameters would make
             // pybind11 raise its own TypeError before this body runs, as it still does for
             // outputs and directory.
             e.current = number(current, "current");
             e.charge_interval = number(charge_interval, "charge_interval");
             e.discharge_interval = number(discharge_interval, "discharge_interval");
             e.charge = numbers(charge, "charge");
             e.discharge = numbers(discharge, "discharge");
             // With 120 charge voltages and no outputs given, NOUT becomes 120. The default is
             // settled once: assigning charge later changes records but leaves outputs as it was.
             // The lengths of charge and discharge are not compared here.
             e.outputs = outputs.value_or(static_cast<int>(e.charge.size()));
             return e;
           }),
           py::arg("current"), py::arg("charge_interval"), py::arg("discharge_interval"),
           py::arg("charge"), py::arg("discharge"), py::arg("outputs") = py::none(),
           py::arg("directory") = "",
           "current in A (the charge's; the discharge runs at -current), the output intervals "
           "of charge and hold and of discharge in s, the measured voltages of the records "
           "(V), NOUT (default: the number of records) and a name for the reports.")
      .def_readwrite("directory", &Experiment::directory, "where it was read; empty when made")
      .def_readwrite("current", &Experiment::current, "A, the charge current")
      .def_readwrite("charge_interval", &Experiment::charge_interval,
                     "s, output interval of charge and hold")
      .def_readwrite("discharge_interval", &Experiment::discharge_interval,
                     "s, output interval of discharge")
      .def_readwrite("outputs", &Experiment::outputs, "NOUT, 1..records")
      .def_property(
          "charge", [](const Experiment& e) { return array_of(e.charge); },
          [](Experiment& e, py::object v) { e.charge = numbers(v, "charge"); },
          "the measured charge voltage of each record, V (a copy)")
      .def_property(
          "discharge", [](const Experiment& e) { return array_of(e.discharge); },
          [](Experiment& e, py::object v) { e.discharge = numbers(v, "discharge"); },
          "the measured discharge voltage of each record, V (a copy)")
      .def_property_readonly(
          "records", [](const Experiment& e) { return e.charge.size(); }, "NDATA")
      .def_readonly("protocol", &Experiment::protocol,
                    "the cycle as measured, when the directory holds one; else None")
      .def_readonly("notices", &Experiment::notices,
                    "the console lines its reading produced (zero padding)")
      .def("__repr__", [](const Experiment& e) {
        // Going through a Python float prints the shortest digits that read back as the same
        // value, where std::to_string would print six decimals: 0.5 rather than 0.500000.
        return "<cellfit.Experiment " + (e.directory.empty() ? "" : e.directory + ": ") +
               std::to_string(e.charge.size()) + " records at " +
               std::string(py::str(py::float_(e.current))) + " A>";
      });

  // The caster from stl/filesystem.h lets the path be a str or a pathlib.Path. A FatalInputError
  // thrown while reading becomes ValueError through the translator registered in module.cpp.
  m.def(
      "read_experiment", [](const std::filesystem::path& path) { return read_experiment(path); },
      py::arg("path"),
      "Reads the experiment of a directory (\"Voltage data.txt\", \"Experimental "
      "conditions.txt\" and the protocol when there is one), checked as cellfit checks it. "
      "Raises ValueError with cellfit's message.");
}

}  // namespace cellfit::python
