// How the fit library words its refusals: numbers in the shortest digits that read back to the
// same value, and std::invalid_argument carrying the message cellfit prints.
#pragma once

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "cellfit/fit.hpp"

namespace cellfit::detail {

inline std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

[[noreturn]] inline void refuse(const std::string& what) {
  throw std::invalid_argument(what);
}

// The checks "daeinput.txt" gets, for tolerances given in code.
inline void check_tolerances(const IntegratorTolerances& t) {
  if (!std::isfinite(t.rtol) || t.rtol < 0.0 || !std::isfinite(t.atol) || t.atol < 0.0) {
    refuse("tolerances: rtol " + shortest(t.rtol) + " and atol " + shortest(t.atol) +
           " must be finite and not negative");
  }
  if (t.rtol == 0.0 && t.atol == 0.0) {
    refuse("tolerances: rtol and atol are both 0; at least one of them must be positive");
  }
  if (t.rtol >= 1.0) refuse("tolerances: rtol is " + shortest(t.rtol) + "; it must be below 1");
}

}  // namespace cellfit::detail
