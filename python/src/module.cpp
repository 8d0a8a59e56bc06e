// The extension of the Python package cellfit: experiments read or made in code, the
// multi-start least-squares fit of them, and the cycle simulation, with numpy arrays. Input the
// library refuses raises ValueError with the message the command line prints. The package
// (python/cellfit/) exports it under its own name.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "cellfit/textio.hpp"

PYBIND11_MODULE(_cellfit, m) {
  m.doc() =
      "Parameter estimation for an electrochemical flow cell: read_experiment, Experiment, "
      "fit, simulate.";
  m.attr("__version__") = CELLFIT_VERSION;
  // The library reports input it cannot work with by std::invalid_argument, which becomes
  // ValueError; an input error of the text layer that reaches here is the same kind of fault.
  pybind11::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const cellfit::textio::FatalInputError& input) {
      PyErr_SetString(PyExc_ValueError, input.what());
    }
  });
  cellfit::python::bind_experiment(m);
  cellfit::python::bind_simulate(m);
  cellfit::python::bind_fit(m);
  cellfit::python::bind_series(m);
  cellfit::python::bind_prepare(m);
}
