// Where an export's data begin: the header line among the preamble's lines, and the columns
// it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement.hpp"

namespace cellfit::prepare::detail {

// Where the header is looked for when the preamble does not declare its length.
inline constexpr int kHeaderSearchLines = 1000;

// The header line that names a time, a current and a voltage column, and what it names.
struct Header {
  int line = 0;
  std::vector<std::string> fields;
  Column time, current, voltage;
  std::optional<Column> step, mode;
  std::optional<Column> date_time;  // a column of dates and times other than the time column
  // The empty fields before the first name: the header of the record rows of an export of
  // several levels, whose cycle and step rows are indented less.
  std::size_t indent = 0;
};

// The search for the header, line by line: the first line that names a time, a current and a
// voltage column (or the columns of the choices) among the first kHeaderSearchLines lines or,
// where the preamble declares its length as "header lines : N", line N.
class HeaderSearch {
 public:
  // `file` names the export in messages; both must outlive the search.
  HeaderSearch(const std::string& file, const ColumnChoices& choices);

  // Whether line `number` (of `text`, split into `fields`) is to be looked at as a header;
  // reads a declared length from the preamble's lines as they pass.
  bool looks_at(std::string_view text, int number, const std::vector<std::string>& fields);

  // Line `number` as the header, when it names the three columns. Throws PrepareError for a
  // column the choices name that the line lacks, an unknown unit, or, on the declared header
  // line, a missing column.
  std::optional<Header> consider(const std::vector<std::string>& fields, int number);

  // A length declared by the preamble (the header's line number), or 0.
  int declared() const { return declared_; }

  // Refuses the export as one without a header, after `last_line` lines: names the line that
  // named most of the columns and the column it lacks, or else the first line looked at, and
  // the --columns text to try.
  [[noreturn]] void fail(int last_line) const;

 private:
  const std::string& file_;
  const ColumnChoices& choices_;
  std::vector<std::string> first_fields_;  // of the first line looked at as a header
  std::vector<std::string> best_fields_;
  std::vector<std::string> previous_fields_;  // of the line looked at before
  int first_line_ = 0;
  int declared_ = 0;
  int best_found_ = 0, best_line_ = 0;
};

}  // namespace cellfit::prepare::detail
