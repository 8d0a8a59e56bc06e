#include "delimited_text.hpp"

#include <csv.h>

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

namespace cellfit::prepare {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view without_byte_order_mark(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  return text;
}

// What the parser's callbacks build.
struct Collector {
  int line = 0;         // line of the text being fed
  int record_line = 0;  // line on which the record being read started
  std::vector<std::string> fields;
  std::vector<Record> records;
};

void end_of_field(void* data, std::size_t size, void* context) {
  auto& c = *static_cast<Collector*>(context);
  if (c.fields.empty()) c.record_line = c.line;
  c.fields.emplace_back(static_cast<const char*>(data), size);
}

void end_of_record(int /*terminator*/, void* context) {
  auto& c = *static_cast<Collector*>(context);
  const bool blank = std::all_of(c.fields.begin(), c.fields.end(),
                                 [](const std::string& field) { return field.empty(); });
  if (!blank) c.records.push_back({c.record_line, std::move(c.fields)});
  c.fields.clear();
}

// Only blanks are trimmed: a tab may be the delimiter, and then an empty field between two
// tabs must stay a field.
int is_blank(unsigned char c) {
  return c == ' ' ? 1 : 0;
}

}  // namespace

char detect_delimiter(std::string_view text) {
  text = without_byte_order_mark(text);
  constexpr std::array<char, 3> candidates = {'\t', ';', ','};
  std::array<std::map<std::size_t, int>, 3> lines_with_count;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto count =
          static_cast<std::size_t>(std::count(line.begin(), line.end(), candidates[i]));
      if (count > 0) ++lines_with_count[i][count];
    }
    start = end + 1;
  }
  char best = ',';
  int best_lines = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    int lines = 0;
    for (const auto& [count, n] : lines_with_count[i]) lines = std::max(lines, n);
    // Ties go to the earlier candidate: tab and semicolon before comma.
    if (lines > best_lines) {
      best = candidates[i];
      best_lines = lines;
    }
  }
  return best;
}

std::vector<Record> read_records(std::string_view text, char delimiter) {
  text = without_byte_order_mark(text);
  csv_parser parser;
  if (csv_init(&parser, 0) != 0) throw std::runtime_error("cannot set up the CSV parser");
  csv_set_delim(&parser, static_cast<unsigned char>(delimiter));
  csv_set_space_func(&parser, is_blank);

  Collector collector;
  // Fed line by line, so that a record knows the line it started on.
  std::size_t start = 0;
  bool failed = false;
  while (start < text.size() && !failed) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::size_t size = end - start;
    ++collector.line;
    failed = csv_parse(&parser, text.data() + start, size, end_of_field, end_of_record,
                       &collector) != size;
    start = end;
  }
  if (!failed) csv_fini(&parser, end_of_field, end_of_record, &collector);
  const int error = csv_error(&parser);
  csv_free(&parser);
  if (failed) throw std::runtime_error(csv_strerror(error));
  return std::move(collector.records);
}

}  // namespace cellfit::prepare
