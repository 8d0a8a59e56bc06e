// A small JSON document model and its text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cellfit::least_squares {

// A JSON value: null, a boolean, a number, a string, an array or an object whose members keep
// the order they were added in.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  std::variant<std::nullptr_t, bool, long, std::uint64_t, double, std::string, Array, Object>
      value = nullptr;

  JsonValue() = default;
  JsonValue(bool b) : value(b) {}
  JsonValue(int n) : value(static_cast<long>(n)) {}
  JsonValue(long n) : value(n) {}
  JsonValue(std::uint64_t n) : value(n) {}
  JsonValue(double d) : value(d) {}
  JsonValue(const char* s) : value(std::string(s)) {}
  JsonValue(std::string s) : value(std::move(s)) {}
  JsonValue(Array a) : value(std::move(a)) {}
  JsonValue(Object o) : value(std::move(o)) {}
};

// The document indented by two blanks per level, ending in a newline. A number that is not
// finite is written as null. Doubles are written with the shortest digits that read back to
// the same value.
std::string to_json_text(const JsonValue& document);

}  // namespace cellfit::least_squares
