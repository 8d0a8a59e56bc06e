/*
 * Turns the text of a field into a number, a clock time in seconds, or a date and time in seconds
 * from 1970-01-01. parse_date_time splits off the date and hands the clock to parse_clock_time,
 * whose last part goes through parse_number. Text that does not fit the form as a whole gives
 * false, and the output argument is to be used only after true. No time zone is applied: the clock
 * counts as written.
 */
#include "export_values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "export_columns.hpp"

namespace cellfit::prepare::detail {

// The value may already be overwritten when this returns false, as with "12 A", where 12 is read
// before the rest is refused.
bool parse_number(std::string_view text, bool decimal_comma, double& value) {
  text = trim(text);
  char digits[64];
  // Text of 64 characters or more is refused, not cut short.
  if (text.empty() || text.size() >= sizeof digits) return false;
  std::memcpy(digits, text.data(), text.size());
  if (decimal_comma) std::replace(digits, digits + text.size(), ',', '.');
  const char* first = digits;
  const char* last = digits + text.size();
  // std::from_chars accepts a leading minus but no plus.
  if (*first == '+') ++first;
  if (first == last) return false;
  const auto result = std::from_chars(first, last, value);
  // std::from_chars also reads "inf" and "nan", hence the test for a finite value.
  return result.ec == std::errc() && result.ptr == last && std::isfinite(value);
}

bool parse_clock_time(std::string_view text, bool decimal_comma, double& seconds) {
  text = trim(text);
  double days = 0.0;
  // "2d 03:04:05.5" is 2 * 86400 + (3 * 60 + 4) * 60 + 5.5 = 183845.5 s. The count must touch the
  // letter.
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
  // Only the last part may have a fraction. Hours and minutes have no upper limit, since a test's
  // time runs past a day: "100:00:00" is 360000 s.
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

namespace {

bool whole_number(std::string_view text, int& value) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && value >= 0;
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar.
long days_from_civil(int year, int month, int day) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01 the year is 1969,
  // era 4, year of era 369 and day of year 306, so 584388 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int year_of_era = year - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return static_cast<long>(era) * 146097 + day_of_era - 719468;
}

bool valid_date(int year, int month, int day) {
  constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it serves as an index. The lower limit on the year also refuses
  // years of two digits.
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] && (month != 2 || day <= 28 || leap);
}

}  // namespace

bool slashed_year_last(std::string_view text) {
  text = trim(text);
  const std::string_view date = text.substr(0, text.find_first_of(" T"));
  // The first slash of "2024/03/14" is at 4, that of "3/14/2024" at 1. In the second form the day
  // and month can be confused, which day_first settles in parse_date_time.
  const std::size_t slash = date.find('/');
  return slash != std::string_view::npos && slash < 4 && date.size() > 4;
}

bool parse_date_time(std::string_view text, bool decimal_comma, double& seconds, bool day_first) {
  text = trim(text);
  const std::size_t split = text.find_first_of(" T");
  if (split == std::string_view::npos) return false;
  const std::string_view date = text.substr(0, split);
  std::string_view clock = trim(text.substr(split + 1));
  // A 12-hour clock: 12 AM is midnight, 12 PM noon.
  int meridiem = 0;
  if (clock.size() > 2) {
    const std::string tail = lower(clock.substr(clock.size() - 2));
    if (tail == "am" || tail == "pm") {
      meridiem = tail == "am" ? 1 : 2;
      clock = trim(clock.substr(0, clock.size() - 2));
    }
  }
  const char separator = date.find('-') != std::string_view::npos   ? '-'
                         : date.find('/') != std::string_view::npos ? '/'
                         : date.find('.') != std::string_view::npos ? '.'
                                                                    : '\0';
  if (separator == '\0') return false;
  std::array<int, 3> parts{};
  std::string_view rest = date;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t at = rest.find(separator);
    // The first two parts must be followed by a separator and the third must not, so "2024-03" and
    // "2024-03-14-1" are both refused.
    if ((i < 2) != (at != std::string_view::npos)) return false;
    if (!whole_number(rest.substr(0, at), parts[i])) return false;
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  }
  int year = 0, month = 0, day = 0;
  if (date.find(separator) == 4) {
    year = parts[0], month = parts[1], day = parts[2];
  } else if (separator == '/') {
    // "3/4/2024" is 3 April with day_first and 4 March without.
    month = parts[day_first ? 1 : 0], day = parts[day_first ? 0 : 1], year = parts[2];
  } else if (separator == '.') {
    day = parts[0], month = parts[1], year = parts[2];
  } else {
    // Dashes with the year last, as in "03-04-2024", are refused.
    return false;
  }
  if (!valid_date(year, month, day)) return false;
  // h:mm without seconds; parse_clock_time would read two parts as mm:ss.
  std::string with_seconds(clock);
  // "14:05" would otherwise be 845 s instead of 50700.
  if (std::count(clock.begin(), clock.end(), ':') == 1) with_seconds += ":00";
  double of_day = 0.0;
  if (!parse_clock_time(with_seconds, decimal_comma, of_day) || of_day >= 86400.0) return false;
  if (meridiem != 0) {
    if (of_day < 3600.0 || of_day >= 13.0 * 3600.0) return false;  // hours 1 to 12
    // Hour 12 drops to 0 before the afternoon's 12 hours are added: "12:30 AM" becomes 1800 s,
    // "12:30 PM" goes to 1800 and back to 45000, and "1:30 PM" becomes 48600.
    if (of_day >= 12.0 * 3600.0) of_day -= 12.0 * 3600.0;
    if (meridiem == 2) of_day += 12.0 * 3600.0;
  }
  seconds = 86400.0 * static_cast<double>(days_from_civil(year, month, day)) + of_day;
  return true;
}

}  // namespace cellfit::prepare::detail
