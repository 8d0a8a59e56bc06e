/*
 * Turns Python arguments into doubles, vectors and bounds, and copies library values into new
 * numpy arrays. The readers build on each other: items unpacks a sequence into owned references,
 * number converts one element, and the readers of five check the count before they index
 * fixed-size results. A failed CPython call leaves a Python error pending, so it is either cleared
 * and replaced by a ValueError naming the argument, or passed on as it stands. The caller must
 * hold the GIL throughout.
 */
#include "arguments.hpp"

#include <cstring>

namespace py = pybind11;

namespace cellfit::python {
namespace {

// The items of a sequence (a list, a tuple, a one-dimensional array); not a string, whose
// characters would pass for items.
std::vector<py::object> items(py::handle value, const std::string& what,
                              const std::string& expected) {
  const auto refuse = [&]() -> std::vector<py::object> {
    throw py::value_error(what + ": expected " + expected + ", got " +
                          std::string(py::str(py::repr(value))));
  };
  // PySequence_Check is also false for a dict or a generator, so both are refused before a length
  // is asked for.
  if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
      !PySequence_Check(value.ptr())) {
    return refuse();
  }
  const Py_ssize_t size = PySequence_Size(value.ptr());
  if (size < 0) {  // a zero-dimensional array
    PyErr_Clear();
    return refuse();
  }
  std::vector<py::object> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PySequence_GetItem returns a new reference, which steal takes over without another
    // increment. Null means Python has already set an error, and that error passes on unchanged.
    out.push_back(py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i)));
    if (!out.back()) throw py::error_already_set();
  }
  return out;
}

}  // namespace

double number(py::handle value, const std::string& what) {
  // PyNumber_Float would parse text, turning "3.7" into 3.7, so strings never reach it. NaN and
  // infinity pass as numbers.
  if (!py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value)) {
    if (PyObject* converted = PyNumber_Float(value.ptr())) {
      const double out = PyFloat_AsDouble(converted);
      Py_DECREF(converted);
      return out;
    }
    PyErr_Clear();
  }
  throw py::value_error(what + " is " + std::string(py::str(py::repr(value))) + ", not a number");
}

// An empty sequence gives an empty vector. Positions count from 0 as in Python: [3.1, "a"] passed
// as charge reports "charge[1] is 'a', not a number".
std::vector<double> numbers(py::handle value, const std::string& what) {
  std::vector<double> out;
  const std::vector<py::object> all = items(value, what, "a sequence of numbers");
  for (std::size_t i = 0; i < all.size(); ++i) {
    out.push_back(number(all[i], what + "[" + std::to_string(i) + "]"));
  }
  return out;
}

Vector5 five_numbers(py::handle value, const std::string& what) {
  const std::vector<py::object> all = items(value, what, "five numbers, one per parameter x1..x5");
  if (all.size() != static_cast<std::size_t>(kParameters)) {
    throw py::value_error(what + ": expected five numbers, one per parameter x1..x5, got " +
                          std::to_string(all.size()));
  }
  Vector5 out = {};
  for (std::size_t j = 0; j < out.size(); ++j) {
    out[j] = number(all[j], what + " of parameter " + std::to_string(j + 1));
  }
  return out;
}

Bounds five_pairs(py::handle value, const std::string& what) {
  const std::string expected = "five (lower, upper) pairs, one per parameter x1..x5";
  const std::vector<py::object> all = items(value, what, expected);
  if (all.size() != static_cast<std::size_t>(kParameters)) {
    throw py::value_error(what + ": expected " + expected + ", got " + std::to_string(all.size()) +
                          " items");
  }
  Bounds out;
  for (std::size_t j = 0; j < all.size(); ++j) {
    const std::string parameter = what + " of parameter " + std::to_string(j + 1);
    // A row of a 5 x 2 array is a sequence too, so it is unpacked like a tuple. The two ends are
    // not compared with each other here.
    const std::vector<py::object> pair = items(all[j], parameter, "a (lower, upper) pair");
    if (pair.size() != 2) {
      throw py::value_error(parameter + ": expected a (lower, upper) pair, got " +
                            std::to_string(pair.size()) + " numbers");
    }
    out.lower[j] = number(pair[0], "the lower " + parameter);
    out.upper[j] = number(pair[1], "the upper " + parameter);
  }
  return out;
}

py::array_t<double> array_of(const std::vector<double>& values) {
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  // The data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!values.empty())
    std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return out;
}

py::array_t<double> array_of(const Vector5& values) {
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return out;
}

py::array_t<double> array_of(const double* values, std::size_t rows, std::size_t columns) {
  py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
  if (rows * columns > 0) std::memcpy(out.mutable_data(), values, rows * columns * sizeof(double));
  return out;
}

}  // namespace cellfit::python
