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

// A date and a time of day in `seconds` since 1970-01-01 00:00 of the same clock, in one of
// these forms (the time of day h:mm[:ss[.fff]], with a decimal comma where `decimal_comma`):
//   2024-11-20 11:38:41.707, 2024-11-20T11:38:41.707, 2024/11/20 11:38:41.707 (year first),
//   11/20/2024 11:38:41.707 (month first, as US instruments write it), 11/20/2024 11:38:41 AM,
//   20.11.2024 11:38:41.707 (day first).
// False for anything else: a month beyond 12, a day beyond its month, a part that is no number.
// `day_first` reads the slashed form with the year last day first (20/11/2024), as other
// instruments write it.
bool parse_date_time(std::string_view text, bool decimal_comma, double& seconds,
                     bool day_first = false);

// Whether `text` is a date in the slashed form with the year last, which may be either month or
// day first.
bool slashed_year_last(std::string_view text);

}  // namespace cellfit::prepare::detail
