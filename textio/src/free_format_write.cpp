#include <string>
#include <type_traits>
#include <variant>

#include "cellfit/textio.hpp"
#include "number_formatting.hpp"

namespace cellfit::textio {
namespace {

constexpr std::size_t kLineWidth = 80;
constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

void append_free_format(std::string& out, std::span<const WriteItem> items) {
  std::size_t line_start = out.size();
  bool after_text = false;  // the last field of the current line was a character item

  const auto place_numeric = [&](int width) {
    const std::size_t column = out.size() - line_start;
    if (kLineWidth - column < static_cast<std::size_t>(width)) {
      out.append(kLineEnd);
      line_start = out.size();
    }
    after_text = false;
  };

  for (const WriteItem& item : items) {
    std::visit(
        [&](auto value) {
          using T = decltype(value);
          if constexpr (std::is_same_v<T, std::string_view>) {
            // A blank separates a string from the line start and from a number before it, not
            // from another string. Strings are never broken across lines.
            if (!after_text) out.push_back(' ');
            out.append(value);
            after_text = true;
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            place_numeric(detail::kIntegerFieldWidth);
            detail::append_integer_field(out, value, detail::kIntegerFieldWidth);
          } else if constexpr (std::is_same_v<T, double>) {
            place_numeric(detail::kDoubleFieldWidth);
            detail::append_double_field(out, value);
          } else {
            static_assert(std::is_same_v<T, float>);
            place_numeric(detail::kFloatFieldWidth);
            detail::append_float_field(out, value);
          }
        },
        item);
  }
  out.append(kLineEnd);
}

void free_format_write(std::ostream& destination, std::initializer_list<WriteItem> items) {
  // One buffer for every statement of the run: after the first few statements no write
  // allocates.
  thread_local std::string buffer;
  buffer.clear();
  append_free_format(buffer, std::span<const WriteItem>(items.begin(), items.size()));
  destination.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

std::string format_double_field(double value) {
  std::string field;
  detail::append_double_field(field, value);
  return field;
}

std::string format_float_field(float value) {
  std::string field;
  detail::append_float_field(field, value);
  return field;
}

}  // namespace cellfit::textio
