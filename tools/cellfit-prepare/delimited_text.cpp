#include "delimited_text.hpp"

#include <csv.h>

#include <algorithm>
#include <array>
#include <map>
#include <new>
#include <stdexcept>
#include <utility>

namespace cellfit::prepare {
namespace {

// What the parser's callbacks fill: the fields of one line, reusing the strings' storage.
struct Collector {
  std::vector<std::string>* fields;
  std::size_t count = 0;
};

void end_of_field(void* data, std::size_t size, void* context) {
  auto& c = *static_cast<Collector*>(context);
  const char* text = data == nullptr ? "" : static_cast<const char*>(data);
  if (c.count < c.fields->size()) {
    (*c.fields)[c.count].assign(text, size);
  } else {
    c.fields->emplace_back(text, size);
  }
  ++c.count;
}

void end_of_record(int /*terminator*/, void* /*context*/) {}

// Only blanks are trimmed: a tab may be the delimiter, and then an empty field between two
// tabs must stay a field.
int is_blank(unsigned char c) {
  return c == ' ' ? 1 : 0;
}

}  // namespace

char detect_delimiter(const std::vector<std::string>& lines) {
  constexpr std::array<char, 3> candidates = {'\t', ';', ','};
  std::array<std::map<std::size_t, int>, 3> lines_with_count;
  for (const std::string& line : lines) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto count =
          static_cast<std::size_t>(std::count(line.begin(), line.end(), candidates[i]));
      if (count > 0) ++lines_with_count[i][count];
    }
  }
  char best = ',';
  int best_lines = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    int n_lines = 0;
    for (const auto& [count, n] : lines_with_count[i]) n_lines = std::max(n_lines, n);
    // Ties go to the earlier candidate: tab and semicolon before comma.
    if (n_lines > best_lines) {
      best = candidates[i];
      best_lines = n_lines;
    }
  }
  return best;
}

LineSplitter::LineSplitter(char delimiter) : parser_(new csv_parser) {
  if (csv_init(parser_, 0) != 0) {
    delete parser_;
    throw std::bad_alloc();
  }
  csv_set_delim(parser_, static_cast<unsigned char>(delimiter));
  csv_set_space_func(parser_, is_blank);
}

LineSplitter::~LineSplitter() {
  csv_free(parser_);
  delete parser_;
}

void LineSplitter::split(std::string_view line, std::vector<std::string>& fields) {
  Collector collector{&fields};
  // Without the strict option the parser accepts every byte sequence; the end of the line
  // ends an open quote as well (csv_fini also readies the parser for the next line).
  csv_parse(parser_, line.data(), line.size(), end_of_field, end_of_record, &collector);
  csv_fini(parser_, end_of_field, end_of_record, &collector);
  fields.resize(collector.count);
}

namespace {

struct RecordCollector {
  std::vector<std::vector<std::string>>* records;
  std::vector<std::string> fields;
};

void record_field(void* data, std::size_t size, void* context) {
  auto& c = *static_cast<RecordCollector*>(context);
  c.fields.emplace_back(data == nullptr ? "" : static_cast<const char*>(data), size);
}

void record_end(int /*terminator*/, void* context) {
  auto& c = *static_cast<RecordCollector*>(context);
  c.records->push_back(std::move(c.fields));
  c.fields.clear();
}

}  // namespace

std::vector<std::vector<std::string>> split_records(std::string_view text, char delimiter) {
  csv_parser parser;
  // Fed the whole text at once, the parser keeps a line end inside quotes in its field.
  if (csv_init(&parser, 0) != 0) throw std::bad_alloc();
  csv_set_delim(&parser, static_cast<unsigned char>(delimiter));
  std::vector<std::vector<std::string>> records;
  RecordCollector collector{&records, {}};
  csv_parse(&parser, text.data(), text.size(), record_field, record_end, &collector);
  csv_fini(&parser, record_field, record_end, &collector);
  csv_free(&parser);
  return records;
}

}  // namespace cellfit::prepare
