// Free-format reading. The whole file is held in memory; a statement is a scan from the start
// of the next unread line.
//
// Decisions beyond the basic token rules:
// - Any character outside the value-token set (0-9 + - . D E Q d e q) where a value is expected
//   is a syntax error, binary junk included. NUL bytes are ordinary characters (they neither
//   end a line nor the text), so inside a value they are syntax errors as well.
// - The mantissa needs a digit and the exponent letter or exponent sign must come after it;
//   "5.e3" is accepted (the letter follows the mantissa 5.), "5e", "5e+" and "1.5-" (an
//   exponent without digits) are syntax errors.
// - A repeat count is a positive decimal integer without sign; copies beyond the last item of
//   the statement are dropped, like the rest of the line.
// - A comma as the first separator of a statement stands for an empty first value.
// - A number whose magnitude is below the smallest subnormal reads as zero (the nearest
//   double); one above the largest double is a conversion error, as is an integer item outside
//   the 32-bit range or a real token whose truncation leaves it.
// - A carriage return at the very end of the text is dropped like one before a line feed.
// - A UTF-8 byte-order mark at the very start of the text (spreadsheet exports write one) is
//   skipped; columns of the first line are counted after it.
// - Syntax and conversion reports end with the line and column (in bytes, from 1) where the
//   value that broke the rule starts.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "cellfit/safety.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::textio {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_sign(char c) {
  return c == '+' || c == '-';
}
bool is_exponent_letter(char c) {
  return c == 'D' || c == 'E' || c == 'Q' || c == 'd' || c == 'e' || c == 'q';
}
// Characters that separate values.
bool is_separator(char c) {
  return is_blank(c) || c == ',' || c == '/' || c == '\n';
}
// Characters that end a value token.
bool ends_token(char c) {
  return is_separator(c) || c == ')' || c == '*';
}

enum class Failure { end_of_file, syntax, conversion };

// A value token split into its parts; see parse_token.
struct NumberToken {
  bool negative = false;
  std::string_view mantissa;  // digits with at most one point
  bool has_point = false;
  bool has_exponent = false;
  bool negative_exponent = false;
  std::string_view exponent_digits;
};

// Splits `token` by the grammar [sign] mantissa [(letter [sign] | sign) digits]; false on a
// syntax error.
bool parse_token(std::string_view token, NumberToken& number) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (i < n && is_sign(token[i])) number.negative = token[i++] == '-';
  const std::size_t mantissa_start = i;
  int mantissa_digits = 0;
  for (; i < n && (is_digit(token[i]) || token[i] == '.'); ++i) {
    if (token[i] == '.') {
      if (number.has_point) return false;
      number.has_point = true;
    } else {
      ++mantissa_digits;
    }
  }
  if (mantissa_digits == 0) return false;
  number.mantissa = token.substr(mantissa_start, i - mantissa_start);
  if (i == n) return true;

  number.has_exponent = true;
  if (is_exponent_letter(token[i])) {
    ++i;
    if (i < n && is_sign(token[i])) number.negative_exponent = token[i++] == '-';
  } else if (is_sign(token[i])) {
    number.negative_exponent = token[i++] == '-';
  } else {
    return false;
  }
  const std::size_t exponent_start = i;
  for (; i < n; ++i) {
    if (!is_digit(token[i])) return false;
  }
  if (i == exponent_start) return false;
  number.exponent_digits = token.substr(exponent_start);
  return true;
}

// Whether the number, which from_chars found out of range, lies above the double range (true)
// or below it (false): its decimal magnitude is the exponent plus the position of the first
// non-zero mantissa digit relative to the point.
bool exceeds_double_range(const NumberToken& number) {
  bool seen_point = false;
  bool found = false;
  long long integer_digits = 0;
  long long leading_fraction_zeros = 0;
  for (char c : number.mantissa) {
    if (c == '.') {
      seen_point = true;
    } else if (!seen_point) {
      if (found || c != '0') {
        found = true;
        ++integer_digits;
      }
    } else if (!found) {
      if (c == '0') {
        ++leading_fraction_zeros;
      } else {
        found = true;
      }
    }
  }
  // 10^(position - 1) is the weight of the first non-zero digit.
  const long long position = integer_digits > 0 ? integer_digits : -leading_fraction_zeros;
  long long exponent = 0;
  for (char c : number.exponent_digits) {
    exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);  // saturates, no overflow
  }
  if (number.negative_exponent) exponent = -exponent;
  return position + exponent > 0;
}

FatalInputError cannot_open(const std::filesystem::path& file, int unit, const std::string& why) {
  return FatalInputError("cannot open file " + file.string() + ", unit " + std::to_string(unit) +
                         ": " + why);
}

std::string too_large() {
  return "larger than " + std::to_string(kMaxInputFileSize / (1024 * 1024)) +
         " MiB, far more than any input of this program";
}

// The whole content of `file`. Empty when the file does not exist; throws, saying why, when it
// exists but is not a regular file, is larger than kMaxInputFileSize or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file, int unit) {
  try {
    std::optional<safety::BoundedInputFile> in =
        safety::BoundedInputFile::open(file, kMaxInputFileSize);
    if (!in) return std::nullopt;
    std::string content;
    constexpr std::size_t kChunk = 4096;  // every valid file of the program fits in one or a few
    for (;;) {
      const std::size_t size = content.size();
      content.resize(size + kChunk);
      const std::size_t count = in->read(content.data() + size, kChunk);
      content.resize(size + count);
      if (count == 0) return content;
    }
  } catch (const safety::InputFileError& error) {
    throw cannot_open(file, unit, error.too_large() ? too_large() : error.what());
  }
}

}  // namespace

std::optional<std::string> read_existing_file(const std::filesystem::path& file, int unit) {
  return read_whole_file(file, unit);
}

FreeFormatReader FreeFormatReader::open(const std::filesystem::path& file, int unit) {
  std::optional<std::string> content = read_whole_file(file, unit);
  if (!content) throw cannot_open(file, unit, "no such file or directory");
  return FreeFormatReader(std::move(*content), file.string(), unit);
}

std::optional<FreeFormatReader> FreeFormatReader::open_existing(const std::filesystem::path& file,
                                                                int unit) {
  std::optional<std::string> content = read_whole_file(file, unit);
  if (!content) return std::nullopt;
  return FreeFormatReader(std::move(*content), file.string(), unit);
}

FreeFormatReader::FreeFormatReader(std::string text, std::string file_name, int unit)
    : text_(std::move(text)), file_name_(std::move(file_name)), unit_(unit) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (std::string_view(text_).starts_with(kByteOrderMark)) text_.erase(0, kByteOrderMark.size());
  // Drop every carriage return that ends a line, so that the scanner sees only line feeds.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text_.size(); ++i) {
    const bool line_end_cr = text_[i] == '\r' && (i + 1 == text_.size() || text_[i + 1] == '\n');
    if (!line_end_cr) text_[kept++] = text_[i];
  }
  text_.resize(kept);
}

namespace {

// "line L, column C" of the byte at `at` of `text`, both counted from 1.
std::string where(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Throws the report of `failure`; syntax and conversion reports name the position `at` and
// end with `detail` when it is given.
[[noreturn]] void fail(Failure failure, const FreeFormatReader& reader, std::string_view text = {},
                       std::size_t at = 0, std::string_view detail = {}) {
  const char* what = failure == Failure::end_of_file ? "end-of-file during read"
                     : failure == Failure::syntax    ? "list-directed I/O syntax error"
                                                     : "input conversion error";
  std::string report = std::string(what) + ", unit " + std::to_string(reader.unit()) + ", file " +
                       reader.file_name();
  if (failure != Failure::end_of_file) report += ", " + where(text, at);
  if (!detail.empty()) report += ": " + std::string(detail);
  throw FatalInputError(report);
}

// Converts a value token for `item`; throws for syntax and conversion errors.
// `text` and `at` locate the token for the reports.
void assign(const ReadItem& item, std::string_view token, std::string& scratch,
            const FreeFormatReader& reader, std::string_view text, std::size_t at) {
  const auto fail_here = [&](Failure failure) { fail(failure, reader, text, at); };
  NumberToken number;
  if (!parse_token(token, number)) fail_here(Failure::syntax);

  const bool integer_token = !number.has_point && !number.has_exponent;
  if (integer_token && std::holds_alternative<std::int32_t*>(item)) {
    scratch.clear();
    if (number.negative) scratch.push_back('-');
    scratch.append(number.mantissa);
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(scratch.data(), scratch.data() + scratch.size(), value);
    if (ec == std::errc::result_out_of_range) fail_here(Failure::conversion);
    if (ec != std::errc() || end != scratch.data() + scratch.size()) fail_here(Failure::syntax);
    *std::get<std::int32_t*>(item) = value;
    return;
  }

  // from_chars reads [-]digits[.digits][e[-]digits]: D and Q become e, the sign-exponent form
  // gets its letter, and a plus sign is left out.
  scratch.clear();
  if (number.negative) scratch.push_back('-');
  scratch.append(number.mantissa);
  if (number.has_exponent) {
    scratch.push_back('e');
    if (number.negative_exponent) scratch.push_back('-');
    scratch.append(number.exponent_digits);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(scratch.data(), scratch.data() + scratch.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (exceeds_double_range(number)) fail_here(Failure::conversion);
    value = number.negative ? -0.0 : 0.0;  // below the smallest subnormal: the nearest double
  } else if (ec != std::errc() || end != scratch.data() + scratch.size()) {
    fail_here(Failure::syntax);
  }

  if (double* const* target = std::get_if<double*>(&item)) {
    **target = value;
    return;
  }
  const double truncated = std::trunc(value);
  if (!(truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
        truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
    fail_here(Failure::conversion);
  }
  *std::get<std::int32_t*>(item) = static_cast<std::int32_t>(truncated);
}

}  // namespace

int FreeFormatReader::read(std::initializer_list<ReadItem> items, bool end_of_file_branch) {
  const std::string_view text = text_;
  const std::size_t size = text.size();
  std::size_t p = position_;

  // The statement ends on the line that holds position `at`; the next one starts after it.
  const auto finish = [&](std::size_t at) {
    const std::size_t line_end = text.find('\n', at);
    position_ = line_end == std::string_view::npos ? size : line_end + 1;
    return 0;
  };
  const auto end_of_file = [&]() {
    position_ = size;
    if (!end_of_file_branch) fail(Failure::end_of_file, *this);
    return -1;
  };

  if (items.size() == 0) {
    // A statement without items still uses up one line.
    if (p >= size) return end_of_file();
    return finish(p);
  }

  const ReadItem* item = items.begin();
  const ReadItem* const last = items.end();
  bool comma_pending = true;  // a comma now stands for an empty value
  const auto skip_items = [&](std::uint64_t count) {
    while (count-- > 0 && item != last) ++item;
  };
  const auto scan_token = [&]() {
    const std::size_t start = p;
    while (p < size && !ends_token(text[p])) ++p;
    return text.substr(start, p - start);
  };

  std::string scratch;
  while (item != last) {
    while (p < size && (is_blank(text[p]) || text[p] == '\n')) ++p;
    if (p >= size) return end_of_file();

    const char c = text[p];
    if (c == ',') {
      if (comma_pending) skip_items(1);
      comma_pending = true;
      ++p;
      continue;
    }
    if (c == '/') return finish(p);

    const std::size_t token_start = p;
    last_value_start_ = token_start;
    const std::string_view token = scan_token();
    if (p < size && text[p] == '*') {
      // r*value or r*: the count is a positive integer without sign.
      std::uint64_t repeat = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), repeat);
      if (token.empty() || ec != std::errc() || end != token.data() + token.size() || repeat == 0 ||
          !is_digit(token.front())) {
        fail(Failure::syntax, *this, text, token_start);
      }
      ++p;
      if (p >= size || is_separator(text[p])) {
        skip_items(repeat);
      } else {
        const std::string_view value = scan_token();
        if (value.empty() || (p < size && text[p] == '*'))
          fail(Failure::syntax, *this, text, token_start);
        for (; repeat > 0 && item != last; --repeat)
          assign(*item++, value, scratch, *this, text, token_start);
      }
    } else {
      if (token.empty()) fail(Failure::syntax, *this, text, token_start);  // a closing parenthesis
      assign(*item++, token, scratch, *this, text, token_start);
    }
    comma_pending = false;
  }
  // p is on the line of the last item: at the end of its value, just after the comma of an
  // empty value or after the asterisk of r empty values, never past that line's end.
  return finish(p);
}

int FreeFormatReader::read_whole_number(std::int32_t& value, bool end_of_file_branch) {
  double number = value;
  const std::size_t before = last_value_start_;
  last_value_start_ = std::string::npos;
  const int status = read({&number}, end_of_file_branch);
  if (last_value_start_ == std::string::npos) {
    // No value was met (an empty value, a slash, the end of the file): value is unchanged.
    last_value_start_ = before;
    return status;
  }
  constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
  if (!(number >= kLowest && number <= kHighest)) {
    fail(Failure::conversion, *this, text_, last_value_start_);
  }
  if (number != std::trunc(number)) {
    fail(Failure::conversion, *this, text_, last_value_start_,
         "the value is not a whole number, and a count must be one");
  }
  value = static_cast<std::int32_t>(number);
  return status;
}

}  // namespace cellfit::textio
