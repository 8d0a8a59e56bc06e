// The parts of the Python module cellfit, each binding one piece of the library.
#pragma once

#include <pybind11/pybind11.h>

namespace cellfit::python {

void bind_experiment(pybind11::module_& m);  // Experiment, read_experiment
void bind_simulate(pybind11::module_& m);    // simulate and its Simulation
void bind_fit(pybind11::module_& m);         // fit and its FitResult
void bind_prepare(pybind11::module_& m);     // prepare, from samples in memory

}  // namespace cellfit::python
