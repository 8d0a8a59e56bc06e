#include "memory_transfer.hpp"

#include <array>
#include <charconv>
#include <string>
#include <system_error>

#include "cellfit/textio.hpp"
#include "transfer_files.hpp"

namespace cellfit::cellmodel::detail {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A line end as the reader sees it: a line feed, or a carriage return before one or at the end.
bool is_line_end(std::string_view text, std::size_t i) {
  return text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n'));
}

bool is_written_separator(std::string_view text, std::size_t i) {
  return text[i] == ' ' || is_line_end(text, i);
}

// A value token in the form the free-format writer gives a double or a float,
// [-]digits.digits[E(+|-)digits], converted as the free-format reader converts every value:
// the sign and mantissa, then 'e', the exponent's minus sign and its digits, through
// std::from_chars. False for every other form and for a value from_chars does not give (out
// of range): the reader's own rules decide those.
bool convert_written_value(std::string_view token, double& value) {
  char scratch[64];
  if (token.size() >= sizeof scratch) return false;
  std::size_t n = 0;
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') scratch[n++] = token[i++];
  bool point = false;
  int digits = 0;
  for (; i < token.size() && (is_digit(token[i]) || token[i] == '.'); ++i) {
    if (token[i] == '.') {
      if (point) return false;
      point = true;
    } else {
      ++digits;
    }
    scratch[n++] = token[i];
  }
  if (digits == 0) return false;
  if (i < token.size()) {
    if (token[i++] != 'E') return false;
    scratch[n++] = 'e';
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
      if (token[i] == '-') scratch[n++] = '-';
      ++i;
    }
    const std::size_t exponent_start = i;
    for (; i < token.size(); ++i) {
      if (!is_digit(token[i])) return false;
      scratch[n++] = token[i];
    }
    if (i == exponent_start) return false;
  }
  const auto [end, ec] = std::from_chars(scratch, scratch + n, value);
  return ec == std::errc() && end == scratch + n;
}

// The free-format reader itself: one read statement of seven doubles with an end-of-file
// branch, as the next step reads a transfer file.
bool read_with_reader(std::string_view text, const char* file_name, int unit, double* Y) {
  textio::FreeFormatReader reader{std::string(text), file_name, unit};
  return read_state(reader, Y);
}

}  // namespace

void append_transfer_text(std::string& text, const double* y, std::string_view last_line) {
  const std::array<textio::WriteItem, 6> items = {y[0], y[1], y[2], y[3], y[4], y[5]};
  textio::append_free_format(text, items);
  text.append(last_line);
}

bool read_transfer_text(std::string_view text, const char* file_name, int unit, double* Y) {
  // The writer's text: seven tokens between blanks and line ends, each read as the reader
  // reads it. Anything else (fewer values, another separator, a token such as NaN that the
  // reader refuses) goes to the reader, which gives the file's verdict.
  double values[kStateSize];
  int count = 0;
  std::size_t i = 0;
  while (count < kStateSize) {
    while (i < text.size() && is_written_separator(text, i)) ++i;
    if (i == text.size()) break;
    std::size_t end = i;
    while (end < text.size() && !is_written_separator(text, end)) ++end;
    if (!convert_written_value(text.substr(i, end - i), values[count])) break;
    ++count;
    i = end;
  }
  if (count < kStateSize) return read_with_reader(text, file_name, unit, Y);
  for (int k = 0; k < kStateSize; ++k) Y[k] = values[k];
  return true;
}

MemoryTransfer::MemoryTransfer(const char* file_name, int unit)
    : file_name_(file_name), unit_(unit) {
  // Three lines of at most 80 columns and their line ends.
  last_line_.reserve(96);
  text_.reserve(256);
}

void MemoryTransfer::write(const double* y, std::string_view last_line) {
  for (int i = 0; i < kDifferentialCount; ++i) held_[i] = y[i];
  last_line_.assign(last_line);
  holding_ = true;
}

bool MemoryTransfer::take_state(double* Y) {
  if (!holding_) return false;
  holding_ = false;
  text_.clear();
  append_transfer_text(text_, held_, last_line_);
  return read_transfer_text(text_, file_name_, unit_, Y);
}

}  // namespace cellfit::cellmodel::detail
