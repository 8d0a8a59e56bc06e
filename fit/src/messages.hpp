// How the fit library words its refusals: numbers in the shortest digits that read back to the
// same value, and std::invalid_argument carrying the message cellfit prints.
#pragma once

#include <charconv>
#include <stdexcept>
#include <string>

namespace cellfit::detail {

inline std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

[[noreturn]] inline void refuse(const std::string& what) {
  throw std::invalid_argument(what);
}

}  // namespace cellfit::detail
