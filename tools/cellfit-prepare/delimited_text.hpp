// Delimited text (CSV, semicolon- or tab-separated) as records of fields. The one place that
// knows the CSV library; the rest of the tool sees these types only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cellfit::prepare {

// One record: its fields with quotes removed and blanks around unquoted fields trimmed, and
// the number (1-based) of the line on which it starts.
struct Record {
  int line = 0;
  std::vector<std::string> fields;
};

// The delimiter that separates the fields of `text`: tab, semicolon or comma. Each candidate
// is counted on every line; the one that appears the same number of times on most lines wins,
// tab and semicolon before comma, because a decimal comma repeats on every line as regularly
// as a delimiter does. Comma when none appears at all.
char detect_delimiter(std::string_view text);

// Splits `text` into records at `delimiter`. A UTF-8 byte-order mark at the start is skipped;
// LF, CR LF and CR end a line; a quoted field may hold delimiters, line ends and doubled
// quotes. Blank lines and lines of empty fields give no record.
std::vector<Record> read_records(std::string_view text, char delimiter);

}  // namespace cellfit::prepare
