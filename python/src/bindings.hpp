// The parts of the Python module cellfit, each binding one piece of the library.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "cellfit/fit.hpp"

namespace cellfit::python {

void bind_experiment(pybind11::module_& m);  // Experiment, read_experiment
void bind_simulate(pybind11::module_& m);    // simulate and its Simulation
void bind_fit(pybind11::module_& m);         // fit and its FitResult
void bind_series(pybind11::module_& m);      // fit_series and its SeriesCycle
void bind_prepare(pybind11::module_& m);     // prepare, from samples in memory

// The options of fit() and fit_series() from their Python arguments, checked.
FitOptions fit_options(pybind11::object bounds, pybind11::object guess, pybind11::object starts,
                       std::optional<int> jobs, pybind11::object seed, double rtol, double atol,
                       bool intervals, pybind11::object design, std::optional<double> noise);

}  // namespace cellfit::python
