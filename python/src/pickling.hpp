// The value types of the module as bytes and back: every field, each double by its bits, so that
// a pickled FitResult, Experiment, Protocol or Simulation reads back bit for bit in another
// process (a process pool, a Dask worker) and two objects compare equal when their fields hold
// the same bits.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace cellfit::python {

// The fields of `value` as bytes.
template <class T>
std::string state_of(const T& value);

// The value whose state_of is `state`. Throws ValueError when `state` is not one (another
// type's, another version's, or cut short).
template <class T>
T from_state(const std::string& state);

// Pickling (__getstate__ / __setstate__ through the bytes above) and __eq__ / __ne__ by the
// same bits; a type with equality has no hash, as it can be changed.
template <class T, class... Options>
void def_value_type(pybind11::class_<T, Options...>& type) {
  type.def(pybind11::pickle(
               [](const T& value) { return pybind11::bytes(state_of(value)); },
               [](const pybind11::bytes& state) { return from_state<T>(std::string(state)); }))
      .def(
          "__eq__",
          [](const T& a, const pybind11::object& b) -> pybind11::object {
            if (!pybind11::isinstance<T>(b))
              return pybind11::reinterpret_borrow<pybind11::object>(Py_NotImplemented);
            return pybind11::bool_(state_of(a) == state_of(b.cast<const T&>()));
          },
          pybind11::is_operator())
      .def("__copy__", [](const T& value) { return value; })
      .def("__deepcopy__", [](const T& value, const pybind11::dict&) { return value; });
  type.attr("__hash__") = pybind11::none();
}

}  // namespace cellfit::python
