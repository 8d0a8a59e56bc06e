// The one file that sees the JSON library.
#include "cellfit/least_squares/json_writer.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace cellfit::least_squares {
namespace {

// Calls itself for nested arrays and objects. The ordered type keeps members in the order they
// were appended, where the library's default would sort them by key.
nlohmann::ordered_json convert(const JsonValue& v) {
  struct Visitor {
    nlohmann::ordered_json operator()(std::nullptr_t) const { return nullptr; }
    nlohmann::ordered_json operator()(bool b) const { return b; }
    nlohmann::ordered_json operator()(long n) const { return n; }
    nlohmann::ordered_json operator()(std::uint64_t n) const { return n; }
    nlohmann::ordered_json operator()(double d) const {
      // JSON has no NaN or infinity, so an undetermined standard error is written as null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    nlohmann::ordered_json operator()(const std::string& s) const { return s; }
    nlohmann::ordered_json operator()(const JsonValue::Array& a) const {
      // Starting from array() makes an empty list come out as [] and not as null.
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& e : a) out.push_back(convert(e));
      return out;
    }
    nlohmann::ordered_json operator()(const JsonValue::Object& o) const {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      // A repeated key keeps its first place but takes the last value.
      for (const auto& [key, e] : o) out[key] = convert(e);
      return out;
    }
  };
  return std::visit(Visitor{}, v.value);
}

}  // namespace

std::string to_json_text(const JsonValue& document) {
  return convert(document).dump(2) + "\n";
}

}  // namespace cellfit::least_squares
