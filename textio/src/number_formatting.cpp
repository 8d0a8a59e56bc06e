#include "number_formatting.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace cellfit::textio::detail {
namespace {

// Room for the longest field text built here: a sign, 17 digits, a point, the letter and a
// 4-character exponent for the free-format fields, or a D field of up to kMaxDigits digits.
constexpr int kMaxDigits = 40;
using Buffer = std::array<char, 64>;

// The decimal digits and exponent of |value| rounded to `significant` digits, as to_chars
// produces them (correctly rounded on the exact binary value, ties to even).
struct Decimal {
  std::array<char, kMaxDigits + 1> digits{};  // the significant digits, no point
  int count = 0;
  int exponent = 0;  // value = d.ddd * 10^exponent
};

template <typename Real>
Decimal round_to_digits(Real magnitude, int significant) {
  Buffer text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), magnitude,
                                       std::chars_format::scientific, significant - 1);
  (void)ec;  // the buffer always suffices
  Decimal decimal;
  const char* p = text.data();
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[static_cast<std::size_t>(decimal.count++)] = *p;
  }
  // p is at 'e'; from_chars reads the signed exponent that follows (it rejects a '+').
  ++p;
  if (*p == '+') ++p;
  std::from_chars(p, end, decimal.exponent);
  return decimal;
}

// Appends `value` with at least `min_digits` digits (zero padded) at `p`; returns the end.
char* put_unsigned(char* p, unsigned value, int min_digits) {
  std::array<char, 16> digits{};
  int count = 0;
  do {
    digits[static_cast<std::size_t>(count++)] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count < min_digits) digits[static_cast<std::size_t>(count++)] = '0';
  while (count > 0) *p++ = digits[static_cast<std::size_t>(--count)];
  return p;
}

struct GeneralLayout {
  int digits;           // significant digits of the fixed form (one more in the exponent form)
  int exponent_digits;  // digits of the exponent in the exponent form
  int fixed_columns;    // the fixed form is right-justified in these columns ...
  int width;            // ... and blank-filled up to the field width
};

constexpr GeneralLayout kDoubleLayout{15, 3, 19, kDoubleFieldWidth};
constexpr GeneralLayout kFloatLayout{7, 2, 11, kFloatFieldWidth};

template <typename Real>
void append_general(std::string& out, Real value, const GeneralLayout& layout) {
  if (std::isnan(value) || std::isinf(value)) {
    const std::string_view word =
        std::isnan(value) ? "NaN" : (std::signbit(value) ? "-Infinity" : "Infinity");
    out.push_back(' ');
    out.append(word);
    out.append(static_cast<std::size_t>(layout.width) - word.size() - 1, ' ');
    return;
  }

  Buffer text{};
  char* p = text.data();
  if (value == 0) {
    // Either sign of zero: 0.000...E+000, no minus sign.
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, layout.digits, '0');
    *p++ = 'E';
    *p++ = '+';
    p = std::fill_n(p, layout.exponent_digits, '0');
    append_right_justified(out,
                           std::string_view(text.data(), static_cast<std::size_t>(p - text.data())),
                           layout.width);
    return;
  }

  const Real magnitude = std::fabs(value);
  if (std::signbit(value)) *p++ = '-';
  // The form is chosen on the value rounded to the fixed form's digits, so that a carry into a
  // new leading digit (0.0999... -> 0.100, 999...9.9 -> 1.0E+015) counts at its new magnitude.
  const Decimal rounded = round_to_digits(magnitude, layout.digits);
  if (rounded.exponent >= -1 && rounded.exponent < layout.digits) {
    const int before_point = rounded.exponent + 1;  // 0 for values below 1
    if (before_point == 0) *p++ = '0';
    p = std::copy_n(rounded.digits.data(), before_point, p);
    *p++ = '.';
    p = std::copy_n(rounded.digits.data() + before_point, rounded.count - before_point, p);
    append_right_justified(out,
                           std::string_view(text.data(), static_cast<std::size_t>(p - text.data())),
                           layout.fixed_columns);
    out.append(static_cast<std::size_t>(layout.width - layout.fixed_columns), ' ');
    return;
  }

  // Exponent form with one digit more. Its magnitude is that of the shorter rounding: when only
  // the shorter one carried (the value lies just below a power of ten), the longer mantissa
  // rounded at that magnitude is exactly 1.000...
  Decimal longer = round_to_digits(magnitude, layout.digits + 1);
  if (longer.exponent != rounded.exponent) {
    longer.digits.fill('0');
    longer.digits[0] = '1';
    longer.exponent = rounded.exponent;
  }
  *p++ = longer.digits[0];
  *p++ = '.';
  p = std::copy_n(longer.digits.data() + 1, longer.count - 1, p);
  *p++ = 'E';
  *p++ = longer.exponent < 0 ? '-' : '+';
  p = put_unsigned(p, static_cast<unsigned>(std::abs(longer.exponent)), layout.exponent_digits);
  append_right_justified(
      out, std::string_view(text.data(), static_cast<std::size_t>(p - text.data())), layout.width);
}

}  // namespace

void append_right_justified(std::string& out, std::string_view text, int width) {
  const auto columns = static_cast<std::size_t>(std::max(width, 0));
  if (text.size() > columns) {
    out.append(columns, '*');
    return;
  }
  out.append(columns - text.size(), ' ');
  out.append(text);
}

void append_integer_field(std::string& out, std::int64_t value, int width) {
  Buffer text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
  (void)ec;
  append_right_justified(
      out, std::string_view(text.data(), static_cast<std::size_t>(end - text.data())), width);
}

void append_double_field(std::string& out, double value) {
  append_general(out, value, kDoubleLayout);
}

void append_float_field(std::string& out, float value) {
  append_general(out, value, kFloatLayout);
}

void append_d_field(std::string& out, double value, int width, int digits) {
  if (digits < 1 || digits > kMaxDigits) {
    out.append(static_cast<std::size_t>(std::max(width, 0)), '*');
    return;
  }
  if (std::isnan(value)) {
    append_right_justified(out, "NaN", width);
    return;
  }
  if (std::isinf(value)) {
    append_right_justified(out, value < 0 ? "-Infinity" : "Infinity", width);
    return;
  }

  Buffer text{};
  char* p = text.data();
  if (std::signbit(value) && value != 0) *p++ = '-';
  *p++ = '0';
  *p++ = '.';
  int exponent = 0;
  if (value == 0) {
    p = std::fill_n(p, digits, '0');
  } else {
    // d.ddd * 10^e is 0.dddd * 10^(e+1); to_chars has already carried 9.99.. into 1.00..
    const Decimal rounded = round_to_digits(std::fabs(value), digits);
    p = std::copy_n(rounded.digits.data(), rounded.count, p);
    exponent = rounded.exponent + 1;
  }
  const auto exponent_magnitude = static_cast<unsigned>(std::abs(exponent));
  if (exponent_magnitude <= 99) *p++ = 'D';
  *p++ = exponent < 0 ? '-' : '+';
  p = put_unsigned(p, exponent_magnitude, exponent_magnitude <= 99 ? 2 : 3);
  append_right_justified(
      out, std::string_view(text.data(), static_cast<std::size_t>(p - text.data())), width);
}

}  // namespace cellfit::textio::detail
