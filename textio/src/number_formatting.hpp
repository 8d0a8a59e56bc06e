// Field formatting shared by the free-format and the formatted writers. Every function appends
// exactly the field's columns to `out` and allocates nothing once `out` has the capacity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cellfit::textio::detail {

inline constexpr int kIntegerFieldWidth = 12;
inline constexpr int kDoubleFieldWidth = 24;
inline constexpr int kFloatFieldWidth = 15;

// `text` right-justified in `width` columns, or `width` asterisks when it does not fit.
void append_right_justified(std::string& out, std::string_view text, int width);

// The decimal value right-justified in `width` columns (asterisks when it does not fit).
void append_integer_field(std::string& out, std::int64_t value, int width);

// The 24-column free-format field of a double: fixed form with 15 significant digits for
// 0.1 <= |x| < 1e15 (decided on the value rounded to 15 digits), otherwise the exponent form
// d.dddddddddddddddE+eee; NaN and infinities start in the second column.
void append_double_field(std::string& out, double value);

// The 15-column free-format field of a float: the same rule with 7 significant digits and a
// 2-digit exponent.
void append_float_field(std::string& out, float value);

// The D field of width `width` with `digits` digits: 0.ddddD+ee with the mantissa in [0.1, 1),
// the sign and 3 exponent digits without the letter for exponents beyond +-99, asterisks when
// the result does not fit.
void append_d_field(std::string& out, double value, int width, int digits);

}  // namespace cellfit::textio::detail
