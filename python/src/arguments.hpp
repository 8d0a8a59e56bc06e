// Python arguments as the library's types and the library's values as numpy arrays. Whatever
// does not have the shape asked for, or holds something that is not a number, raises
// ValueError with a message that names the argument.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cellfit/fit.hpp"

namespace cellfit::python {

// A number (int, float, a numpy scalar; not a string).
double number(pybind11::handle value, const std::string& what);

// Any number of numbers, from a sequence or a one-dimensional array.
std::vector<double> numbers(pybind11::handle value, const std::string& what);

// x1..x5: exactly five numbers.
Vector5 five_numbers(pybind11::handle value, const std::string& what);

// Five (lower, upper) pairs, one per parameter: a sequence of pairs or a 5 x 2 array.
Bounds five_pairs(pybind11::handle value, const std::string& what);

// A copy as a one-dimensional array, or as rows x columns (row after row in `values`).
pybind11::array_t<double> array_of(const std::vector<double>& values);
pybind11::array_t<double> array_of(const Vector5& values);
pybind11::array_t<double> array_of(const double* values, std::size_t rows, std::size_t columns);

}  // namespace cellfit::python
