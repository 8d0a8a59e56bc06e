/*
 * Picks the header out of an export's opening lines and turns what it names into columns. A line
 * goes first to looks_at, which may read a declared length and decides whether the line counts,
 * and then, if accepted, to consider, which returns a Header once time, current and voltage are
 * all found. Until then consider stores the first, the best and the previous line: the first two
 * feed the message that fail throws, the previous one settles the indent. Lines must come in file
 * order, since the tests compare their numbers.
 */
#include "export_layout.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "export_columns.hpp"
#include "prepare_error.hpp"

namespace cellfit::prepare::detail {
namespace {

constexpr std::size_t kMostHeaderFields = 1000;

// "Nb header lines : 114": the number of lines before the data, the header line last.
int declared_header_lines(std::string_view line) {
  const std::string text = lower(line);
  const std::size_t at = text.find("header lines");
  if (at == std::string::npos) return 0;
  std::size_t i = at + std::strlen("header lines");
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ':' || text[i] == '='))
    ++i;
  int n = 0;
  const auto result = std::from_chars(text.data() + i, text.data() + text.size(), n);
  // Text after the number is ignored. A missing, zero, negative or overflowing number gives 0,
  // which looks_at takes as no declaration.
  return result.ec == std::errc() && n > 0 ? n : 0;
}

}  // namespace

HeaderSearch::HeaderSearch(const std::string& file, const ColumnChoices& choices)
    : file_(file), choices_(choices) {}

bool HeaderSearch::looks_at(std::string_view text, int number,
                            const std::vector<std::string>& fields) {
  if (declared_ == 0) declared_ = declared_header_lines(text);
  if (declared_ > 0 && number < declared_) return false;
  if (declared_ == 0 && number > kHeaderSearchLines) return false;
  // A line of thousands of fields is not a cycler's header; looking through it for names
  // would only cost time.
  return fields.size() <= kMostHeaderFields;
}

std::optional<Header> HeaderSearch::consider(const std::vector<std::string>& fields, int number) {
  // Lines looked at before the declaration was read have numbers below it, so the declared header
  // line replaces the one stored from them.
  if (first_fields_.empty() || first_line_ < declared_) {
    first_fields_ = fields;
    first_line_ = number;
  }
  const Quantity* quantities[3] = {&time_quantity(), &current_quantity(), &voltage_quantity()};
  const std::optional<ColumnChoice>* chosen[3] = {&choices_.time, &choices_.current,
                                                  &choices_.voltage};
  Match matches[3];
  int found = 0;
  for (int q = 0; q < 3; ++q) {
    matches[q] = find_column(fields, *quantities[q], *chosen[q]);
    if (matches[q].field >= 0) ++found;
  }
  // Strictly more, so that among lines naming equally many columns the earliest is reported.
  if (found > best_found_) {
    best_found_ = found;
    best_line_ = number;
    best_fields_ = fields;
  }
  if (found < 3) {
    // Where the preamble said which line is the header, that line is it.
    if (declared_ > 0 && number >= declared_) fail(number);
    previous_fields_ = fields;
    return std::nullopt;
  }
  Header header;
  header.line = number;
  header.fields = fields;
  Column* columns[3] = {&header.time, &header.current, &header.voltage};
  for (int q = 0; q < 3; ++q) {
    *columns[q] = make_column(file_, number, fields, matches[q], *quantities[q], *chosen[q]);
  }
  // A column the choices ask for must be there, while one looked for only by its usual names may
  // be absent.
  const auto optional_column = [&](const Quantity& quantity,
                                   const std::optional<ColumnChoice>& choice) {
    std::optional<Column> column;
    if (ignored(choice)) return column;
    const Match match = find_column(fields, quantity, choice);
    if (match.field < 0 && choice) {
      throw PrepareError(file_ + ", line " + std::to_string(number) + " (the header): no " +
                         std::string(quantity.word) + " column; looked for " +
                         looked_for(quantity, choice) + "; found " + listed(fields));
    }
    if (match.field >= 0) {
      // Fields count from 0 and column numbers from 1: field 4 becomes column 5.
      column = Column{match.field + 1, fields[static_cast<std::size_t>(match.field)], "", 1.0};
    }
    return column;
  };
  header.step = optional_column(step_quantity(), choices_.step);
  header.mode = optional_column(mode_quantity(), choices_.mode);
  const std::optional<ColumnChoice> no_choice;
  header.date_time = optional_column(date_time_quantity(), no_choice);
  // The date search takes no account of the time column and may settle on the same field.
  if (header.date_time && header.date_time->number == header.time.number) header.date_time.reset();
  // Indented as one level below the header line before it: the record rows of an export of
  // several levels. A header whose first field alone is empty, with no such line above it, is
  // that of an index column without a name (a data frame's), whose rows are not indented.
  while (header.indent < fields.size() && trim(fields[header.indent]).empty()) ++header.indent;
  std::size_t above = 0;
  while (above < previous_fields_.size() && trim(previous_fields_[above]).empty()) ++above;
  // Two empty fields here and one in the line above keep an indent of 2; none above resets it to
  // 0. The second test matters when no line came before: above is then 0, and 0 + 1 would match an
  // indent of 1.
  if (header.indent > 0 && (above + 1 != header.indent || above == previous_fields_.size())) {
    header.indent = 0;
  }
  return header;
}

void HeaderSearch::fail(int last_line) const {
  const Quantity* quantities[3] = {&time_quantity(), &current_quantity(), &voltage_quantity()};
  const std::optional<ColumnChoice>* chosen[3] = {&choices_.time, &choices_.current,
                                                  &choices_.voltage};
  if (best_found_ > 0) {
    // The line that named most columns is the header that lacks the others.
    std::string missing, suggestion;
    // The searches run again on the stored best line. The message names the first absent column
    // only, while the suggestion covers all three: with voltage alone absent it ends in
    // voltage=HEADER[UNIT].
    for (int q = 0; q < 3; ++q) {
      const Match match = find_column(best_fields_, *quantities[q], *chosen[q]);
      if (match.field < 0 && missing.empty()) {
        missing = "no " + std::string(quantities[q]->word) + " column; looked for " +
                  looked_for(*quantities[q], *chosen[q]);
      }
      suggestion +=
          (q == 0 ? "" : ",") +
          (match.field < 0 ? std::string(quantities[q]->word) + "=HEADER[UNIT]"
                           : columns_part(quantities[q]->word,
                                          best_fields_[static_cast<std::size_t>(match.field)], ""));
    }
    throw PrepareError(file_ + ", line " + std::to_string(best_line_) +
                       " (the header): " + missing + "; the header has " + listed(best_fields_) +
                       "; name the columns with --columns " + suggestion);
  }
  const std::string where =
      declared_ > 0
          ? "line " + std::to_string(declared_) + " (the header, as the preamble declares)"
          : "lines 1 to " + std::to_string(std::min(last_line, kHeaderSearchLines));
  std::string found;
  if (!first_fields_.empty()) {
    found = "; line " + std::to_string(first_line_) + " has " + listed(first_fields_);
    // The example pairs the first three fields with time, current and voltage by position alone,
    // so it needs at least three.
    if (first_fields_.size() >= 3) {
      found += "; if those are the columns, name them, for example --columns " +
               columns_part("time", first_fields_[0], "[s]") + "," +
               columns_part("current", first_fields_[1], "[A]") + "," +
               columns_part("voltage", first_fields_[2], "[V]");
    }
  }
  throw PrepareError(file_ + ", " + where +
                     ": no header line; looked for time, current and voltage columns with " +
                     looked_for(time_quantity(), choices_.time) + "; " +
                     looked_for(current_quantity(), choices_.current) + "; " +
                     looked_for(voltage_quantity(), choices_.voltage) + found);
}

}  // namespace cellfit::prepare::detail
