#include "measurement.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <system_error>

#include "cellfit/safety.hpp"
#include "delimited_text.hpp"
#include "line_reader.hpp"
#include "prepare_error.hpp"

namespace cellfit::prepare {
namespace {

// Where the header is looked for when the preamble does not declare its length.
constexpr int kHeaderSearchLines = 1000;
constexpr std::size_t kMostHeaderFields = 1000;
// The lines the delimiter is counted on: enough data lines to outnumber any preamble's, and
// few enough bytes that holding them costs nothing.
constexpr std::size_t kDelimiterLines = 2000;
constexpr std::size_t kDelimiterBytes = std::size_t{4} << 20;

struct Unit {
  std::string_view written;  // lower case
  double scale;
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

constexpr std::string_view kClockUnit = "h:mm:ss";

// The test's time before a step's: an export that has both names them "Test Time" and "Step
// Time", or "Cumulative Time" (or "Total Time") and "Time".
const Quantity& time_quantity() {
  static const Quantity q{"time",
                          {"cumulative time", "total time", "test time", "testtime", "elapsed time",
                           "run time", "time", "test", "seconds"},
                          {{"", 1.0, "s"},
                           {"s", 1.0, "s"},
                           {"sec", 1.0, "s"},
                           {"secs", 1.0, "s"},
                           {"second", 1.0, "s"},
                           {"seconds", 1.0, "s"},
                           {"ms", 1e-3, "ms"},
                           {"min", 60.0, "min"},
                           {"mins", 60.0, "min"},
                           {"minutes", 60.0, "min"},
                           {"h", 3600.0, "h"},
                           {"hr", 3600.0, "h"},
                           {"hrs", 3600.0, "h"},
                           {"hours", 3600.0, "h"}},
                          "time/s, Time (s), Test_Time(s), Test Time, TestTime, Test (Sec), "
                          "~Time[s], Total Time, Cumulative Time"};
  return q;
}

const Quantity& current_quantity() {
  static const Quantity q{"current",
                          {"current", "i", "<i>", "amps", "amp", "amperes", "cell current"},
                          {{"", 1.0, "A"},
                           {"a", 1.0, "A"},
                           {"amps", 1.0, "A"},
                           {"ma", 1e-3, "mA"},
                           {"ua", 1e-6, "uA"},
                           {"\xC2\xB5"
                            "a",
                            1e-6, "uA"},  // micro sign
                           {"\xCE\xBC"
                            "a",
                            1e-6, "uA"}},  // Greek mu
                          "I/mA, I[A], Current(A), Current (mA), Amps"};
  return q;
}

const Quantity& voltage_quantity() {
  static const Quantity q{
      "voltage",
      {"voltage", "ewe", "ecell", "<ewe>", "volts", "volt", "cell voltage", "potential", "u", "e"},
      {{"", 1.0, "V"}, {"v", 1.0, "V"}, {"volts", 1.0, "V"}, {"mv", 1e-3, "mV"}},
      "Ewe/V, Ecell/V, U[V], Voltage(V), Voltage (V), Volts"};
  return q;
}

const Quantity& step_quantity() {
  static const Quantity q{
      "step",
      {"step index", "step number", "step no", "step no.", "step", "ns", "step type", "step name"},
      {},
      "Step_Index, Step, Ns, Step Type"};
  return q;
}

// A column that says what a step does: a mode number (1 constant current, 2 constant voltage,
// 3 rest), a state letter (C charge, D discharge, R rest) or a step type ("CC_Chg", "Rest").
const Quantity& mode_quantity() {
  static const Quantity q{"mode",
                          {"mode", "state", "md", "step type", "step name", "type", "status"},
                          {},
                          "mode, State, MD, Step Type"};
  return q;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lower case, '_' as a blank, runs of blanks as one, a leading '~' (a mean, as some cyclers
// mark it) dropped.
std::string normalized_name(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '~') text.remove_prefix(1);
  std::string out;
  for (char c : lower(trim(text))) {
    if (c == '_') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// "Test_Time(s)", "Time (s)", "Voltage [V]", "I/mA": the name and the unit as written.
struct HeaderParts {
  std::string name;  // normalized
  std::string unit;  // trimmed, letter case kept
};

HeaderParts split_header(std::string_view header) {
  header = trim(header);
  std::size_t open = std::string_view::npos;
  std::size_t close = std::string_view::npos;
  if (!header.empty() && (header.back() == ')' || header.back() == ']')) {
    open = header.rfind(header.back() == ')' ? '(' : '[');
    close = header.size() - 1;
  } else if (const std::size_t slash = header.rfind('/'); slash != std::string_view::npos) {
    open = slash;
    close = header.size();
  }
  if (open == std::string_view::npos || open == 0) return {normalized_name(header), ""};
  return {normalized_name(header.substr(0, open)),
          std::string(trim(header.substr(open + 1, close - open - 1)))};
}

// Where a column was found in the header line, or -1.
struct Match {
  int field = -1;
  std::size_t preference = 0;  // index in Quantity::names; lower is better
  bool whole = false;          // a choice that matched the header with its unit
};

Match find_column(const std::vector<std::string>& fields, const Quantity& quantity,
                  const std::optional<ColumnChoice>& choice) {
  Match best;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (choice) {
      // The header as written, or its name without the unit.
      const std::string wanted = normalized_name(choice->header);
      if (normalized_name(fields[i]) == wanted) return {static_cast<int>(i), 0, true};
      if (split_header(fields[i]).name == wanted && best.field < 0) best = {static_cast<int>(i)};
      continue;
    }
    const std::string name = split_header(fields[i]).name;
    const auto at = std::find(quantity.names.begin(), quantity.names.end(), name);
    if (at == quantity.names.end()) continue;
    const auto preference = static_cast<std::size_t>(at - quantity.names.begin());
    if (best.field < 0 || preference < best.preference) best = {static_cast<int>(i), preference};
  }
  return best;
}

std::string looked_for(const Quantity& quantity, const std::optional<ColumnChoice>& choice) {
  if (choice) return "a header '" + choice->header + "' (from --columns)";
  return "a header such as " + std::string(quantity.examples) + ", or give --columns " +
         std::string(quantity.word) + "=HEADER[UNIT]";
}

// The header's fields as a list for a message: 'Time', 'I[A]', ...
std::string listed(const std::vector<std::string>& fields) {
  std::string out;
  constexpr std::size_t kShown = 24;
  for (std::size_t i = 0; i < fields.size() && i < kShown; ++i) {
    out += (i == 0 ? "'" : ", '") + fields[i] + "'";
  }
  if (fields.size() > kShown) out += ", ...";
  return out;
}

// A --columns part naming `header`, quoted where it holds what the option would split at.
std::string columns_part(std::string_view word, const std::string& header, const char* unit) {
  const bool quote = header.find_first_of(",[]\"") != std::string::npos;
  return std::string(word) + "=" + (quote ? "\"" + header + "\"" : header) + unit;
}

bool parse_number(std::string_view text, bool decimal_comma, double& value) {
  text = trim(text);
  char digits[64];
  if (text.empty() || text.size() >= sizeof digits) return false;
  std::memcpy(digits, text.data(), text.size());
  if (decimal_comma) std::replace(digits, digits + text.size(), ',', '.');
  const char* first = digits;
  const char* last = digits + text.size();
  if (*first == '+') ++first;
  if (first == last) return false;
  const auto result = std::from_chars(first, last, value);
  return result.ec == std::errc() && result.ptr == last && std::isfinite(value);
}

// [Nd ][h:]mm:ss[.fff], hours without limit, days as "0d 00:00:05".
bool parse_clock_time(std::string_view text, bool decimal_comma, double& seconds) {
  text = trim(text);
  double days = 0.0;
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

// What a mode column's value says: the step's control and its direction (+1 charge,
// -1 discharge, 0 not said).
struct ModeValue {
  Control control = Control::unknown;
  int direction = 0;
};

// `numbered`: the column is a mode column whose numbers mean 1 constant current, 2 constant
// voltage, 3 rest; in a column of another name a number says nothing.
ModeValue mode_value(std::string_view text, bool numbered) {
  const std::string v = lower(trim(text));
  if (numbered && v == "1") return {Control::constant_current, 0};
  if (numbered && v == "2") return {Control::constant_voltage, 0};
  if (numbered && v == "3") return {Control::rest, 0};
  if (v == "r" || v.find("rest") != std::string::npos || v.find("pause") != std::string::npos ||
      v.find("ocv") != std::string::npos || v.find("relax") != std::string::npos) {
    return {Control::rest, 0};
  }
  if (v == "c") return {Control::unknown, 1};
  if (v == "d") return {Control::unknown, -1};
  ModeValue out;
  if (v.find("dchg") != std::string::npos || v.find("dischg") != std::string::npos ||
      v.find("dis") != std::string::npos) {
    out.direction = -1;
  } else if (v.find("chg") != std::string::npos || v.find("charge") != std::string::npos) {
    out.direction = 1;
  }
  const bool cccv = v.find("cccv") != std::string::npos || v.find("cc-cv") != std::string::npos ||
                    v.find("cc cv") != std::string::npos || v.find("cc_cv") != std::string::npos;
  if (!cccv && v.find("cv") != std::string::npos) out.control = Control::constant_voltage;
  if (!cccv && v.find("cc") != std::string::npos) out.control = Control::constant_current;
  return out;
}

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
  return result.ec == std::errc() && n > 0 ? n : 0;
}

Column make_column(const std::string& file, int line, const std::vector<std::string>& fields,
                   const Match& match, const Quantity& quantity,
                   const std::optional<ColumnChoice>& choice) {
  Column column;
  column.number = match.field + 1;
  column.header = fields[static_cast<std::size_t>(match.field)];
  const HeaderParts parts = split_header(column.header);
  std::string unit = choice && !choice->unit.empty() ? choice->unit : parts.unit;
  if (unit.empty() && (parts.name == "amps" || parts.name == "amp" || parts.name == "amperes")) {
    unit = "A";
  }
  if (unit.empty() && (parts.name == "volts" || parts.name == "volt")) unit = "V";
  if (unit.empty() && parts.name == "seconds") unit = "s";
  const std::string written = lower(trim(unit));
  // "h:mm:ss", "hh:mm:ss.xxx", "Hours in hh:mm:ss.xxx", "d hh:mm:ss": clock times.
  if (&quantity == &time_quantity() && written.find(':') != std::string::npos) {
    column.unit = kClockUnit;
    return column;
  }
  for (const Unit& known : quantity.units) {
    if (known.written == written) {
      column.unit = known.shown;
      column.scale = known.scale;
      return column;
    }
  }
  std::string units;
  for (const Unit& known : quantity.units) {
    if (!known.written.empty() && units.find(known.shown) == std::string::npos) {
      units += (units.empty() ? "" : ", ") + std::string(known.shown);
    }
  }
  if (&quantity == &time_quantity()) units += ", h:mm:ss";
  throw PrepareError(file + ", line " + std::to_string(line) + ": unknown unit '" + unit +
                     "' in the " + std::string(quantity.word) + " header '" + column.header +
                     "'; known units: " + units + "; name the unit with --columns " +
                     columns_part(quantity.word, column.header, "[UNIT]"));
}

// Reads the lines of one export into a measurement.
class ExportReader {
 public:
  ExportReader(LineReader::Fill fill, const std::string& file, const ColumnChoices& choices)
      : lines_(std::move(fill), file), choices_(choices) {
    m_.file = file;
  }

  Measurement read() {
    // The first lines, for the delimiter; kept, and then read like the rest.
    std::vector<std::string> first;
    std::string line;
    std::size_t bytes = 0;
    while (first.size() < kDelimiterLines && bytes < kDelimiterBytes && lines_.next(line)) {
      bytes += line.size();
      first.push_back(line);
    }
    if (!first.empty() && first.front().starts_with("\xEF\xBB\xBF")) first.front().erase(0, 3);
    m_.delimiter = detect_delimiter(first);
    LineSplitter splitter(m_.delimiter);
    int number = 0;
    bool any = false;
    for (const std::string& text : first) take(splitter, text, ++number, any);
    while (lines_.next(line)) take(splitter, line, ++number, any);
    if (!any && number == 0) throw PrepareError(m_.file + " is empty: no header and no data");
    if (!any) {
      throw PrepareError(m_.file + ", lines 1 to " + std::to_string(number) +
                         ": no header and no data, only blank lines or empty fields");
    }
    if (header_.empty()) no_header(number);
    if (m_.time.empty()) {
      if (!deferred_error_.empty()) throw PrepareError(deferred_error_);
      throw PrepareError(m_.file + ", line " + std::to_string(m_.header_line) +
                         ": no data after the header");
    }
    if (clock_times_) m_.time_column.unit = kClockUnit;
    return std::move(m_);
  }

 private:
  void take(LineSplitter& splitter, const std::string& text, int number, bool& any) {
    splitter.split(text, fields_);
    const bool blank = std::all_of(fields_.begin(), fields_.end(),
                                   [](const std::string& f) { return trim(f).empty(); });
    if (blank) return;
    any = true;
    if (!header_.empty() && (!m_.time.empty() || declared_ > 0)) return add_sample(number);
    if (!header_.empty()) return first_data_line(number);
    if (declared_ == 0) declared_ = declared_header_lines(text);
    if (declared_ > 0 && number < declared_) return;
    if (declared_ == 0 && number > kHeaderSearchLines) return;
    // A line of thousands of fields is not a cycler's header; looking through it for names
    // would only cost time.
    if (fields_.size() > kMostHeaderFields) return;
    consider_header(number);
  }

  // A line after a header that the search found, before the first sample. A preamble may hold
  // a line that names the columns (the channel's settings, say) before the header itself: a
  // later line that is not data and names them all is the header then. A line that is
  // neither data nor such a header is refused once data follows it, as a line under the
  // header that is not data (a row of units, say) must not be passed over in silence.
  void first_data_line(int number) {
    try {
      add_sample(number);
    } catch (const PrepareError& error) {
      if (number > kHeaderSearchLines) throw;
      if (deferred_error_.empty()) deferred_error_ = error.what();
      std::vector<std::string> header = std::move(header_);
      header_.clear();
      consider_header(number);
      if (header_.empty()) {
        header_ = std::move(header);
      } else {
        deferred_error_.clear();
      }
      return;
    }
    if (!deferred_error_.empty()) throw PrepareError(deferred_error_);
  }

  void consider_header(int number) {
    if (first_fields_.empty() || first_line_ < declared_) {
      first_fields_ = fields_;
      first_line_ = number;
    }
    const Quantity* quantities[3] = {&time_quantity(), &current_quantity(), &voltage_quantity()};
    const std::optional<ColumnChoice>* chosen[3] = {&choices_.time, &choices_.current,
                                                    &choices_.voltage};
    Match matches[3];
    int found = 0;
    for (int q = 0; q < 3; ++q) {
      matches[q] = find_column(fields_, *quantities[q], *chosen[q]);
      if (matches[q].field >= 0) ++found;
    }
    if (found > best_found_) {
      best_found_ = found;
      best_line_ = number;
      best_fields_ = fields_;
    }
    if (found < 3) {
      // Where the preamble said which line is the header, that line is it.
      if (declared_ > 0 && number >= declared_) no_header(number);
      return;
    }
    header_ = fields_;
    m_.header_line = number;
    Column* columns[3] = {&m_.time_column, &m_.current_column, &m_.voltage_column};
    for (int q = 0; q < 3; ++q) {
      *columns[q] = make_column(m_.file, number, header_, matches[q], *quantities[q], *chosen[q]);
    }
    const auto optional_column = [&](const Quantity& quantity,
                                     const std::optional<ColumnChoice>& choice) {
      const Match match = find_column(header_, quantity, choice);
      if (match.field < 0 && choice) {
        throw PrepareError(m_.file + ", line " + std::to_string(number) + " (the header): no " +
                           std::string(quantity.word) + " column; looked for " +
                           looked_for(quantity, choice) + "; found " + listed(header_));
      }
      std::optional<Column> column;
      if (match.field >= 0) {
        column = Column{match.field + 1, header_[static_cast<std::size_t>(match.field)], "", 1.0};
      }
      return column;
    };
    m_.step_column = optional_column(step_quantity(), choices_.step);
    m_.mode_column = optional_column(mode_quantity(), choices_.mode);
    numbered_mode_ = m_.mode_column && split_header(m_.mode_column->header).name == "mode";
    decimal_comma_ = m_.delimiter != ',';
  }

  [[noreturn]] void no_header(int last_line) {
    const Quantity* quantities[3] = {&time_quantity(), &current_quantity(), &voltage_quantity()};
    const std::optional<ColumnChoice>* chosen[3] = {&choices_.time, &choices_.current,
                                                    &choices_.voltage};
    if (best_found_ > 0) {
      // The line that named most columns is the header that lacks the others.
      std::string missing, suggestion;
      for (int q = 0; q < 3; ++q) {
        const Match match = find_column(best_fields_, *quantities[q], *chosen[q]);
        if (match.field < 0 && missing.empty()) {
          missing = "no " + std::string(quantities[q]->word) + " column; looked for " +
                    looked_for(*quantities[q], *chosen[q]);
        }
        suggestion += (q == 0 ? "" : ",") +
                      (match.field < 0
                           ? std::string(quantities[q]->word) + "=HEADER[UNIT]"
                           : columns_part(quantities[q]->word,
                                          best_fields_[static_cast<std::size_t>(match.field)], ""));
      }
      throw PrepareError(m_.file + ", line " + std::to_string(best_line_) +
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
      if (first_fields_.size() >= 3) {
        found += "; if those are the columns, name them, for example --columns " +
                 columns_part("time", first_fields_[0], "[s]") + "," +
                 columns_part("current", first_fields_[1], "[A]") + "," +
                 columns_part("voltage", first_fields_[2], "[V]");
      }
    }
    throw PrepareError(m_.file + ", " + where +
                       ": no header line; looked for time, current and voltage columns with " +
                       looked_for(time_quantity(), choices_.time) + "; " +
                       looked_for(current_quantity(), choices_.current) + "; " +
                       looked_for(voltage_quantity(), choices_.voltage) + found);
  }

  const std::string& field(const Column& column, int number) const {
    const auto at = static_cast<std::size_t>(column.number - 1);
    if (at >= fields_.size()) {
      throw PrepareError(m_.file + ", line " + std::to_string(number) + ": no value under '" +
                         column.header + "' (the line has " + std::to_string(fields_.size()) +
                         " fields, the column is field " + std::to_string(column.number) + ")");
    }
    return fields_[at];
  }

  void add_sample(int number) {
    const Column* columns[3] = {&m_.time_column, &m_.current_column, &m_.voltage_column};
    double values[3] = {};
    for (int q = 0; q < 3; ++q) {
      const Column& column = *columns[q];
      const std::string& value = field(column, number);
      const bool clock =
          q == 0 && (column.unit == kClockUnit || value.find(':') != std::string::npos);
      bool ok = false;
      if (clock) {
        ok = parse_clock_time(value, decimal_comma_, values[q]);
        clock_times_ = true;
      } else if (parse_number(value, decimal_comma_, values[q])) {
        values[q] *= column.scale;
        ok = true;
      }
      if (!ok) {
        std::string hint;
        if (q == 0) {
          hint = "; if another column holds the test's time, name it: --columns " +
                 columns_part("time", "HEADER", "[UNIT]");
        }
        throw PrepareError(m_.file + ", line " + std::to_string(number) + ": '" + value +
                           "' under the header '" + column.header + "' is not a number" + hint);
      }
    }
    if (!m_.time.empty() && values[0] < m_.time.back()) {
      std::string others;
      for (const std::string& header : header_) {
        if (header != m_.time_column.header &&
            normalized_name(header).find("time") != std::string::npos) {
          others += (others.empty() ? "" : ", ") + columns_part("time", header, "");
        }
      }
      throw PrepareError(
          m_.file + ", line " + std::to_string(number) + ": the time under '" +
          m_.time_column.header + "' goes back, from " + std::to_string(m_.time.back()) + " s to " +
          std::to_string(values[0]) +
          " s; if it is the time of each step, name the test's time with --columns " +
          (others.empty() ? columns_part("time", "HEADER", "[UNIT]") : others) +
          " (the header has " + listed(header_) + ")");
    }
    if (m_.mode_column) {
      const ModeValue mode = mode_value(field(*m_.mode_column, number), numbered_mode_);
      m_.control.push_back(mode.control);
      if (mode.direction != 0) {
        values[1] = mode.direction * std::fabs(values[1]);
        m_.direction_from_mode = true;
      }
    }
    m_.line.push_back(number);
    m_.time.push_back(values[0]);
    m_.current.push_back(values[1]);
    m_.voltage.push_back(values[2]);
    if (m_.step_column) {
      const std::string_view name = trim(field(*m_.step_column, number));
      if (m_.step_names.empty() || m_.step_names[last_step_] != name) {
        const auto at = std::find(m_.step_names.begin(), m_.step_names.end(), name);
        last_step_ = static_cast<unsigned>(at - m_.step_names.begin());
        if (at == m_.step_names.end()) m_.step_names.emplace_back(name);
      }
      m_.step.push_back(last_step_);
    }
  }

  LineReader lines_;
  const ColumnChoices& choices_;
  Measurement m_;
  std::vector<std::string> fields_, header_, best_fields_;
  std::vector<std::string> first_fields_;  // of the first line looked at as a header
  std::string deferred_error_;  // of the first line after a found header that was not data
  int first_line_ = 0;
  int declared_ = 0;
  int best_found_ = 0, best_line_ = 0;
  bool decimal_comma_ = false, clock_times_ = false, numbered_mode_ = false;
  unsigned last_step_ = 0;
};

}  // namespace

ColumnChoices parse_column_choices(std::string_view text) {
  ColumnChoices choices;
  while (!text.empty()) {
    // A part ends at the first comma outside double quotes.
    std::size_t comma = 0;
    bool quoted = false;
    while (comma < text.size() && (quoted || text[comma] != ',')) {
      if (text[comma] == '"') quoted = !quoted;
      ++comma;
    }
    const std::string_view part = trim(text.substr(0, comma));
    text = comma >= text.size() ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    const std::size_t equals = part.find('=');
    const std::string key =
        equals == std::string_view::npos ? "" : lower(trim(part.substr(0, equals)));
    std::string_view value = equals == std::string_view::npos ? "" : trim(part.substr(equals + 1));
    ColumnChoice choice;
    if (!value.empty() && value.front() == '"') {
      const std::size_t close = value.find('"', 1);
      if (close == std::string_view::npos) {
        throw PrepareError("--columns: '" + std::string(part) + "' has a '\"' without its match");
      }
      choice.header = std::string(value.substr(1, close - 1));
      value = trim(value.substr(close + 1));
      if (!value.empty() && (value.front() != '[' || value.back() != ']')) {
        throw PrepareError("--columns: '" + std::string(part) +
                           "' has more than [UNIT] after the quoted header");
      }
      if (!value.empty()) choice.unit = std::string(trim(value.substr(1, value.size() - 2)));
    } else {
      if (!value.empty() && value.back() == ']') {
        const std::size_t open = value.rfind('[');
        if (open == std::string_view::npos) {
          throw PrepareError("--columns: '" + std::string(part) + "' has a ']' without '['");
        }
        // "~Time[s]" as written: the header with its unit, which is then also the unit.
        choice.unit = std::string(trim(value.substr(open + 1, value.size() - open - 2)));
        const std::string_view name = trim(value.substr(0, open));
        choice.header = name.empty() ? std::string(value) : std::string(name);
      } else {
        choice.header = std::string(value);
      }
    }
    if (choice.header.empty()) {
      throw PrepareError(
          "--columns: '" + std::string(part) +
          "' is not NAME=HEADER[UNIT] with NAME time, current, voltage, step or mode");
    }
    if (key == "time") {
      choices.time = choice;
    } else if (key == "current") {
      choices.current = choice;
    } else if (key == "voltage") {
      choices.voltage = choice;
    } else if (key == "step") {
      choices.step = choice;
    } else if (key == "mode") {
      choices.mode = choice;
    } else {
      throw PrepareError("--columns: '" + std::string(part) +
                         "' does not name time, current, voltage, step or mode");
    }
  }
  return choices;
}

Measurement read_measurement(const std::filesystem::path& path, const ColumnChoices& choices) {
  const std::string file = path.string();
  const auto cannot = [&](const cellfit::safety::InputFileError& error) {
    if (error.too_large()) {
      return PrepareError("the export " + file + " is larger than " +
                          std::to_string(kMaxExportSize >> 30) +
                          " GiB, far more than a cycler writes for one test");
    }
    return PrepareError("cannot open the export " + file + ": it " +
                        (std::string_view(error.what()).starts_with("is ") ? "" : "gives ") +
                        error.what());
  };
  try {
    std::optional<cellfit::safety::BoundedInputFile> in =
        cellfit::safety::BoundedInputFile::open(path, kMaxExportSize);
    if (!in) throw PrepareError("cannot open the export " + file + ": no such file");
    return ExportReader([&](char* buffer, std::size_t size) { return in->read(buffer, size); },
                        file, choices)
        .read();
  } catch (const cellfit::safety::InputFileError& error) {
    throw cannot(error);
  }
}

Measurement read_measurement_text(std::string_view text, const std::string& file,
                                  const ColumnChoices& choices) {
  return ExportReader(
             [&](char* buffer, std::size_t size) {
               const std::size_t n = std::min(size, text.size());
               std::memcpy(buffer, text.data(), n);
               text.remove_prefix(n);
               return n;
             },
             file, choices)
      .read();
}

}  // namespace cellfit::prepare
