// Delimited text (CSV, semicolon- or tab-separated) as lines of fields. The one place that
// knows the CSV library; the rest of the tool sees these types only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct csv_parser;

namespace cellfit::prepare {

// The delimiter that separates the fields of `lines`: tab, semicolon or comma. Each candidate
// is counted on every line; the one that appears the same number of times on most lines wins,
// tab and semicolon before comma, because a decimal comma repeats on every line as regularly
// as a delimiter does. Comma when none appears at all.
char detect_delimiter(const std::vector<std::string>& lines);

// Splits single lines into fields at a delimiter. A record is one line: a quoted field may
// hold delimiters and doubled quotes, and a quote that is not closed on its line ends with
// the line, so that a quote in a preamble (a protocol written as JSON) cannot swallow the
// lines after it. Quotes are removed and blanks around unquoted fields trimmed.
class LineSplitter {
 public:
  explicit LineSplitter(char delimiter);
  ~LineSplitter();
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  // The fields of `line` (without its line end) in `fields`, whose storage is reused.
  void split(std::string_view line, std::vector<std::string>& fields);

 private:
  csv_parser* parser_;
};

// The records of a whole delimited text, such as a CSV file the programs wrote ("Series.csv"):
// a quoted field may hold delimiters, doubled quotes and line ends, so a record ends at a line
// end outside quotes only. Quotes are removed and blanks around unquoted fields trimmed. A line
// end is "\n" or "\r\n"; an empty line is no record.
std::vector<std::vector<std::string>> split_records(std::string_view text, char delimiter);

}  // namespace cellfit::prepare
