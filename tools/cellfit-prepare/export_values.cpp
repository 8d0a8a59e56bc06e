#include "export_values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "export_columns.hpp"

namespace cellfit::prepare::detail {

bool parse_number(std::string_view text, bool decimal_comma, double& value) {
  text = trim(text);
  char digits[64];
  if (text.empty() || text.size() >= sizeof digits) return false;
  std::memcpy(digits, text.data(), text.size());
  if (decimal_comma) std::replace(digits, digits + text.size(), ',', '.');
  const char* first = digits;
  const char* last = digits + text.size();
  if (*first == '+') ++first;
  if (first == last) return false;
  const auto result = std::from_chars(first, last, value);
  return result.ec == std::errc() && result.ptr == last && std::isfinite(value);
}

bool parse_clock_time(std::string_view text, bool decimal_comma, double& seconds) {
  text = trim(text);
  double days = 0.0;
  if (const std::size_t d = text.find_first_of("dD"); d != std::string_view::npos) {
    int whole = 0;
    const auto result = std::from_chars(text.data(), text.data() + d, whole);
    if (d == 0 || result.ec != std::errc() || result.ptr != text.data() + d || whole < 0) {
      return false;
    }
    days = whole;
    text = trim(text.substr(d + 1));
  }
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  while (count < parts.size()) {
    const std::size_t colon = text.find(':');
    parts[count++] = text.substr(0, colon);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    if (count == parts.size()) return false;  // a fourth part
  }
  if (count < 2) return false;
  double whole_part = 0.0;  // minutes, or hours and minutes as minutes
  for (std::size_t i = 0; i + 1 < count; ++i) {
    int whole = 0;
    const auto result = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), whole);
    if (parts[i].empty() || result.ec != std::errc() ||
        result.ptr != parts[i].data() + parts[i].size() || whole < 0) {
      return false;
    }
    whole_part = whole_part * 60.0 + whole;
  }
  double last = 0.0;
  if (!parse_number(parts[count - 1], decimal_comma, last) || last < 0.0) return false;
  seconds = days * 86400.0 + whole_part * 60.0 + last;
  return true;
}

}  // namespace cellfit::prepare::detail
