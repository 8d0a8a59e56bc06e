// The values of an export's fields: numbers, with a decimal point or a decimal comma, and clock
// times.
#pragma once

#include <string_view>

namespace cellfit::prepare::detail {

// `text` (blanks around it aside) as a finite number in `value`, a leading '+' allowed and,
// with `decimal_comma`, a comma read as the decimal point; false for anything else.
bool parse_number(std::string_view text, bool decimal_comma, double& value);

// [Nd ][h:]mm:ss[.fff] in `seconds`: hours without limit, days as "0d 00:00:05"; false for
// anything else or a negative part.
bool parse_clock_time(std::string_view text, bool decimal_comma, double& seconds);

}  // namespace cellfit::prepare::detail
