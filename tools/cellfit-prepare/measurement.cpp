#include "measurement.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "delimited_text.hpp"
#include "prepare_error.hpp"

namespace cellfit::prepare {
namespace {

constexpr std::size_t kHeaderSearchRecords = 100;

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

const Quantity& time_quantity() {
  static const Quantity q{"time",
                          {"total time", "test time", "elapsed time", "run time", "time"},
                          {{"", 1.0, "s"},
                           {"s", 1.0, "s"},
                           {"sec", 1.0, "s"},
                           {"ms", 1e-3, "ms"},
                           {"min", 60.0, "min"},
                           {"h", 3600.0, "h"},
                           {"hr", 3600.0, "h"},
                           {"h:mm:ss", 1.0, "h:mm:ss"},
                           {"hh:mm:ss", 1.0, "h:mm:ss"}},
                          "time/s, Time (s), Test_Time(s), Test Time, Time"};
  return q;
}

const Quantity& current_quantity() {
  static const Quantity q{"current",
                          {"current", "i", "<i>", "amps", "amp", "cell current"},
                          {{"", 1.0, "A"},
                           {"a", 1.0, "A"},
                           {"ma", 1e-3, "mA"},
                           {"ua", 1e-6, "uA"},
                           {"\xC2\xB5"
                            "a",
                            1e-6, "uA"},  // micro sign
                           {"\xCE\xBC"
                            "a",
                            1e-6, "uA"}},  // Greek mu
                          "I/mA, Current(A), Current (mA), Amps"};
  return q;
}

const Quantity& voltage_quantity() {
  static const Quantity q{
      "voltage",
      {"voltage", "ewe", "ecell", "<ewe>", "volts", "volt", "cell voltage", "potential", "u", "e"},
      {{"", 1.0, "V"}, {"v", 1.0, "V"}, {"mv", 1e-3, "mV"}},
      "Ewe/V, Ecell/V, Voltage(V), Voltage (V), Volts"};
  return q;
}

const Quantity& step_quantity() {
  static const Quantity q{
      "step",
      {"step index", "step number", "step no", "step no.", "step", "ns", "step type"},
      {},
      "Step_Index, Step, Ns, Step Type"};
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

// Lower case, '_' as a blank, runs of blanks as one.
std::string normalized_name(std::string_view text) {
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

// Where a column was found in the header record, or -1.
struct Match {
  int field = -1;
  std::size_t preference = 0;  // index in Quantity::names; lower is better
};

Match find_column(const std::vector<std::string>& fields, const Quantity& quantity,
                  const std::optional<ColumnChoice>& choice) {
  Match best;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (choice) {
      if (normalized_name(fields[i]) == normalized_name(choice->header)) {
        return {static_cast<int>(i), 0};
      }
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

Column make_column(const std::string& file, int line, const std::vector<std::string>& fields,
                   int field, const Quantity& quantity, const std::optional<ColumnChoice>& choice) {
  Column column;
  column.number = field + 1;
  column.header = fields[static_cast<std::size_t>(field)];
  const HeaderParts parts = split_header(column.header);
  std::string unit = choice && !choice->unit.empty() ? choice->unit : parts.unit;
  if (unit.empty() && (parts.name == "amps" || parts.name == "amp")) unit = "A";
  if (unit.empty() && (parts.name == "volts" || parts.name == "volt")) unit = "V";
  const std::string written = lower(unit);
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
  throw PrepareError(file + ", line " + std::to_string(line) + ": unknown unit '" + unit +
                     "' in the " + std::string(quantity.word) + " header '" + column.header +
                     "'; known units: " + units);
}

bool parse_number(std::string_view text, bool decimal_comma, double& value) {
  std::string digits(trim(text));
  if (decimal_comma) std::replace(digits.begin(), digits.end(), ',', '.');
  std::size_t start = 0;
  if (!digits.empty() && digits[0] == '+') start = 1;
  const char* first = digits.data() + start;
  const char* last = digits.data() + digits.size();
  if (first == last) return false;
  const auto result = std::from_chars(first, last, value);
  return result.ec == std::errc() && result.ptr == last && std::isfinite(value);
}

// [h:]mm:ss[.fff], hours without limit.
bool parse_clock_time(std::string_view text, bool decimal_comma, double& seconds) {
  text = trim(text);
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
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    int whole = 0;
    const auto result = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), whole);
    if (parts[i].empty() || result.ec != std::errc() ||
        result.ptr != parts[i].data() + parts[i].size() || whole < 0) {
      return false;
    }
    total = total * 60.0 + whole;
  }
  double last = 0.0;
  if (!parse_number(parts[count - 1], decimal_comma, last) || last < 0.0) return false;
  seconds = total * 60.0 + last;
  return true;
}

std::string read_whole_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PrepareError("cannot open the export " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw PrepareError("cannot read the export " + file.string());
  return content.str();
}

}  // namespace

ColumnChoices parse_column_choices(std::string_view text) {
  ColumnChoices choices;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    const std::size_t equals = part.find('=');
    const std::string key =
        equals == std::string_view::npos ? "" : lower(trim(part.substr(0, equals)));
    std::string_view value = equals == std::string_view::npos ? "" : trim(part.substr(equals + 1));
    ColumnChoice choice;
    if (!value.empty() && value.back() == ']') {
      const std::size_t open = value.rfind('[');
      if (open == std::string_view::npos) {
        throw PrepareError("--columns: '" + std::string(part) + "' has a ']' without '['");
      }
      choice.unit = std::string(trim(value.substr(open + 1, value.size() - open - 2)));
      value = trim(value.substr(0, open));
    }
    choice.header = std::string(value);
    if (choice.header.empty()) {
      throw PrepareError("--columns: '" + std::string(part) +
                         "' is not NAME=HEADER[UNIT] with NAME time, current, voltage or step");
    }
    if (key == "time") {
      choices.time = choice;
    } else if (key == "current") {
      choices.current = choice;
    } else if (key == "voltage") {
      choices.voltage = choice;
    } else if (key == "step") {
      choices.step = choice;
    } else {
      throw PrepareError("--columns: '" + std::string(part) +
                         "' does not name time, current, voltage or step");
    }
  }
  return choices;
}

Measurement read_measurement(const std::filesystem::path& path, const ColumnChoices& choices) {
  return read_measurement_text(read_whole_file(path), path.string(), choices);
}

Measurement read_measurement_text(std::string_view text, const std::string& file,
                                  const ColumnChoices& choices) {
  Measurement m;
  m.file = file;
  m.delimiter = detect_delimiter(text);
  std::vector<Record> records;
  try {
    records = read_records(text, m.delimiter);
  } catch (const std::runtime_error& error) {
    throw PrepareError(m.file + ": " + error.what());
  }
  if (records.empty()) throw PrepareError(m.file + " is empty: no header and no data");

  const Quantity* quantities[3] = {&time_quantity(), &current_quantity(), &voltage_quantity()};
  const std::optional<ColumnChoice>* chosen[3] = {&choices.time, &choices.current,
                                                  &choices.voltage};

  // The header: the first record that names all three columns, else the one naming most.
  std::size_t header = records.size();
  int best_found = 0;
  const std::size_t searched = std::min(records.size(), kHeaderSearchRecords);
  for (std::size_t r = 0; r < searched && best_found < 3; ++r) {
    int found = 0;
    for (int q = 0; q < 3; ++q) {
      if (find_column(records[r].fields, *quantities[q], *chosen[q]).field >= 0) ++found;
    }
    if (found > best_found) {
      best_found = found;
      header = r;
    }
  }
  if (header == records.size()) {
    throw PrepareError(m.file + ", lines " + std::to_string(records.front().line) + " to " +
                       std::to_string(records[searched - 1].line) +
                       ": no header line; looked for time, current and voltage columns with " +
                       looked_for(time_quantity(), choices.time) + "; " +
                       looked_for(current_quantity(), choices.current) + "; " +
                       looked_for(voltage_quantity(), choices.voltage));
  }
  const Record& header_record = records[header];
  m.header_line = header_record.line;
  Column* columns[3] = {&m.time_column, &m.current_column, &m.voltage_column};
  for (int q = 0; q < 3; ++q) {
    const Match match = find_column(header_record.fields, *quantities[q], *chosen[q]);
    if (match.field < 0) {
      throw PrepareError(m.file + ", line " + std::to_string(m.header_line) + " (the header): no " +
                         std::string(quantities[q]->word) + " column; looked for " +
                         looked_for(*quantities[q], *chosen[q]));
    }
    *columns[q] = make_column(m.file, m.header_line, header_record.fields, match.field,
                              *quantities[q], *chosen[q]);
  }
  const Match step = find_column(header_record.fields, step_quantity(), choices.step);
  if (step.field >= 0) {
    Column column;
    column.number = step.field + 1;
    column.header = header_record.fields[static_cast<std::size_t>(step.field)];
    m.step_column = column;
  } else if (choices.step) {
    throw PrepareError(m.file + ", line " + std::to_string(m.header_line) +
                       " (the header): no step column; looked for " +
                       looked_for(step_quantity(), choices.step));
  }

  const bool decimal_comma = m.delimiter != ',';
  bool clock_times = false;
  for (std::size_t r = header + 1; r < records.size(); ++r) {
    const Record& record = records[r];
    const auto field = [&](const Column& column) -> const std::string& {
      const auto at = static_cast<std::size_t>(column.number - 1);
      if (at >= record.fields.size()) {
        throw PrepareError(m.file + ", line " + std::to_string(record.line) + ": no value under '" +
                           column.header + "' (the line has " +
                           std::to_string(record.fields.size()) + " fields, the column is field " +
                           std::to_string(column.number) + ")");
      }
      return record.fields[at];
    };
    const auto not_a_number = [&](const Column& column) {
      return PrepareError(m.file + ", line " + std::to_string(record.line) + ": '" + field(column) +
                          "' under the header '" + column.header + "' is not a number");
    };
    double values[3] = {};
    for (int q = 0; q < 3; ++q) {
      const Column& column = *columns[q];
      const std::string& value = field(column);
      if (q == 0 && value.find(':') != std::string::npos) {
        if (!parse_clock_time(value, decimal_comma, values[q])) throw not_a_number(column);
        clock_times = true;
      } else if (parse_number(value, decimal_comma, values[q])) {
        values[q] *= column.scale;
      } else {
        throw not_a_number(column);
      }
    }
    if (!m.time.empty() && values[0] < m.time.back()) {
      throw PrepareError(m.file + ", line " + std::to_string(record.line) + ": the time under '" +
                         m.time_column.header + "' goes back, from " +
                         std::to_string(m.time.back()) + " s to " + std::to_string(values[0]) +
                         " s");
    }
    m.line.push_back(record.line);
    m.time.push_back(values[0]);
    m.current.push_back(values[1]);
    m.voltage.push_back(values[2]);
    if (m.step_column) {
      const std::string_view name = trim(field(*m.step_column));
      if (m.step_names.empty() || m.step_names.back() != name) {
        const auto at = std::find(m.step_names.begin(), m.step_names.end(), name);
        m.step.push_back(static_cast<unsigned>(at - m.step_names.begin()));
        if (at == m.step_names.end()) m.step_names.emplace_back(name);
      } else {
        m.step.push_back(static_cast<unsigned>(m.step_names.size() - 1));
      }
    }
  }
  if (clock_times) m.time_column.unit = "h:mm:ss";
  if (m.time.empty()) {
    throw PrepareError(m.file + ", line " + std::to_string(m.header_line) +
                       ": no data after the header");
  }
  return m;
}

}  // namespace cellfit::prepare
