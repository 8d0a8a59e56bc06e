// The columns of a cycler's export: the quantities the header is searched for, with the names
// and units each may carry, and the messages that name a column or suggest --columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement.hpp"

namespace cellfit::prepare::detail {

// A unit as a header may write it.
struct Unit {
  std::string_view written;  // lower case
  double scale;              // to s, A or V
  std::string_view shown;
};

// What a column is looked for by: the header names (lower case, '_' read as a blank) in order
// of preference, the units it may carry, and the forms an error message offers as examples.
struct Quantity {
  std::string_view word;
  std::vector<std::string_view> names;
  std::vector<Unit> units;
  std::string_view examples;
};

// The unit of a time column of clock times ("h:mm:ss.fff", with days or without).
inline constexpr std::string_view kClockUnit = "h:mm:ss";

const Quantity& time_quantity();
const Quantity& current_quantity();
const Quantity& voltage_quantity();
const Quantity& step_quantity();
// A column of dates and times of day, beside the test's time.
const Quantity& date_time_quantity();
// A column that says what a step does: a mode number (1 constant current, 2 constant voltage,
// 3 rest), a state letter (C charge, D discharge, R rest) or a step type ("CC_Chg", "Rest").
const Quantity& mode_quantity();

// `text` without blanks, tabs and line ends around it.
std::string_view trim(std::string_view text);
std::string lower(std::string_view text);

// Lower case, '_' as a blank, runs of blanks as one, a leading '~' (a mean, as some cyclers
// mark it) dropped.
std::string normalized_name(std::string_view text);

// "Test_Time(s)", "Time (s)", "Voltage [V]", "I/mA": the name and the unit as written.
struct HeaderParts {
  std::string name;  // normalized
  std::string unit;  // trimmed, letter case kept
};
HeaderParts split_header(std::string_view header);

// Where a column was found in the header line, or -1.
struct Match {
  int field = -1;
  std::size_t preference = 0;  // index in Quantity::names; lower is better
  bool whole = false;          // a choice that matched the header with its unit
};

// The field of `fields` that holds `quantity`: the one `choice` names (as written, or by its
// name without the unit), else the one whose name comes first among the quantity's names.
Match find_column(const std::vector<std::string>& fields, const Quantity& quantity,
                  const std::optional<ColumnChoice>& choice);

// The column `match` of the header `fields` (line `line` of `file`), with its unit understood.
// Throws PrepareError for a unit the quantity does not know, listing the known ones.
Column make_column(const std::string& file, int line, const std::vector<std::string>& fields,
                   const Match& match, const Quantity& quantity,
                   const std::optional<ColumnChoice>& choice);

// Whether `choice` leaves its column unread ("step=none").
bool ignored(const std::optional<ColumnChoice>& choice);

// What a message says was looked for: the choice's header, or examples and the --columns form.
std::string looked_for(const Quantity& quantity, const std::optional<ColumnChoice>& choice);

// The header's fields as a list for a message: 'Time', 'I[A]', ...
std::string listed(const std::vector<std::string>& fields);

// A --columns part naming `header`, quoted where it holds what the option would split at.
std::string columns_part(std::string_view word, const std::string& header, const char* unit);

}  // namespace cellfit::prepare::detail
