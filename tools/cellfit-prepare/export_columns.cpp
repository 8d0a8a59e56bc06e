/*
 * Works out which field of an export's header line holds a quantity and how its numbers convert to
 * seconds, amperes or volts. Each quantity is a constant table of accepted names, in order of
 * preference, and of unit spellings. find_column compares normalized header names with that table,
 * or with a header given through --columns instead, and make_column turns the match into a column
 * with its unit and scale. parse_column_choices reads the --columns text, whose choices take
 * precedence in both steps. An unknown unit or malformed --columns text throws PrepareError.
 */
#include "export_columns.hpp"

#include <algorithm>
#include <cctype>

#include "prepare_error.hpp"

namespace cellfit::prepare {
namespace detail {

// The test's time before a step's: an export that has both names them "Test Time" and "Step
// Time", or "Cumulative Time" (or "Total Time") and "Time".
const Quantity& time_quantity() {
  // A name's position is its rank in find_column: with both "Time" and "Test Time" in a header,
  // the latter wins (2 against 6). Names must be spelled as normalized_name returns them and units
  // in lower case, or they never match. The empty spelling makes a time without a unit count as
  // seconds.
  static const Quantity q{"time",
                          {"cumulative time", "total time", "test time", "testtime", "elapsed time",
                           "run time", "time", "test", "seconds", "date time", "datetime",
                           "real time", "realtime", "timestamp", "absolute time"},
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
  // make_column recognizes this quantity by its address, so every call must return this same
  // object, not a copy.
  return q;
}

const Quantity& current_quantity() {
  // The escapes and the "a" after them are separate literals because "a" is a hex digit and would
  // otherwise be read as part of the escape.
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

// Without units this table serves find_column only; make_column would find no unit to match and
// throw.
const Quantity& step_quantity() {
  static const Quantity q{
      "step",
      {"step index", "step number", "step no", "step no.", "step", "ns", "step type", "step name"},
      {},
      "Step_Index, Step, Ns, Step Type"};
  return q;
}

const Quantity& date_time_quantity() {
  static const Quantity q{"date-time",
                          {"date time", "datetime", "real time", "realtime", "timestamp",
                           "absolute time", "system time", "date"},
                          {},
                          "DateTime, Date Time, Realtime, Timestamp"};
  return q;
}

// True for a choice such as "mode=None", in any case. find_column gives the word no special
// meaning and would look for a column of that name.
bool ignored(const std::optional<ColumnChoice>& choice) {
  return choice && lower(trim(choice->header)) == "none";
}

const Quantity& mode_quantity() {
  // "step type" and "step name" are names of the step quantity too, so one column can be found as
  // both.
  static const Quantity q{"mode",
                          {"mode", "state", "md", "step type", "step name", "type", "status"},
                          {},
                          "mode, State, MD, Step Type"};
  return q;
}

// The result points into the caller's text and is valid only as long as that is.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
  // bytes, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Brings header spellings to one form: "~Test__Time " becomes "test time".
std::string normalized_name(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '~') text.remove_prefix(1);
  std::string out;
  for (char c : lower(trim(text))) {
    if (c == '_') c = ' ';
    // Drops leading blanks and all but the first of a run, counting underscores as blanks.
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// "Current (mA)" gives "current" and "mA", "I/mA" gives "i" and "mA". The name is normalized, the
// unit keeps its case. A closing bracket is tested before the slash, so "Current (mA/g)" has the
// unit "mA/g".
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
  // A bracket without its partner, or nothing in front of the unit, leaves the whole header as the
  // name.
  if (open == std::string_view::npos || open == 0) return {normalized_name(header), ""};
  return {normalized_name(header.substr(0, open)),
          std::string(trim(header.substr(open + 1, close - open - 1)))};
}

Match find_column(const std::vector<std::string>& fields, const Quantity& quantity,
                  const std::optional<ColumnChoice>& choice) {
  Match best;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (choice) {
      // The header as written, or its name without the unit.
      const std::string wanted = normalized_name(choice->header);
      if (normalized_name(fields[i]) == wanted) return {static_cast<int>(i), 0, true};
      // Only remembered, because a later field may still match the header in full. The first such
      // field is kept.
      if (split_header(fields[i]).name == wanted && best.field < 0) best = {static_cast<int>(i)};
      continue;
    }
    const std::string name = split_header(fields[i]).name;
    const auto at = std::find(quantity.names.begin(), quantity.names.end(), name);
    if (at == quantity.names.end()) continue;
    const auto preference = static_cast<std::size_t>(at - quantity.names.begin());
    // The strict comparison keeps the leftmost of several fields with the same name.
    if (best.field < 0 || preference < best.preference) best = {static_cast<int>(i), preference};
  }
  return best;
}

std::string looked_for(const Quantity& quantity, const std::optional<ColumnChoice>& choice) {
  if (choice) return "a header '" + choice->header + "' (from --columns)";
  return "a header such as " + std::string(quantity.examples) + ", or give --columns " +
         std::string(quantity.word) + "=HEADER[UNIT]";
}

std::string listed(const std::vector<std::string>& fields) {
  std::string out;
  constexpr std::size_t kShown = 24;
  for (std::size_t i = 0; i < fields.size() && i < kShown; ++i) {
    out += (i == 0 ? "'" : ", '") + fields[i] + "'";
  }
  // Exactly 24 fields are shown in full, without the dots.
  if (fields.size() > kShown) out += ", ...";
  return out;
}

std::string columns_part(std::string_view word, const std::string& header, const char* unit) {
  // These characters have a meaning in parse_column_choices: a header "I[A]" is written as
  // current="I[A]"[UNIT], so that its own bracket is not taken for the chosen unit.
  const bool quote = header.find_first_of(",[]\"") != std::string::npos;
  return std::string(word) + "=" + (quote ? "\"" + header + "\"" : header) + unit;
}

// `match` must be a hit: its field indexes `fields` unchecked. Column numbers count from 1.
Column make_column(const std::string& file, int line, const std::vector<std::string>& fields,
                   const Match& match, const Quantity& quantity,
                   const std::optional<ColumnChoice>& choice) {
  Column column;
  column.number = match.field + 1;
  column.header = fields[static_cast<std::size_t>(match.field)];
  const HeaderParts parts = split_header(column.header);
  const bool chosen = choice && !choice->unit.empty();
  std::string unit = chosen ? choice->unit : parts.unit;
  // Settled before the name is consulted below, so a bare "Volts" still counts as assumed.
  column.unit_source = chosen         ? Column::UnitSource::command_line
                       : unit.empty() ? Column::UnitSource::assumed
                                      : Column::UnitSource::header;
  if (unit.empty() && (parts.name == "amps" || parts.name == "amp" || parts.name == "amperes")) {
    unit = "A";
  }
  if (unit.empty() && (parts.name == "volts" || parts.name == "volt")) unit = "V";
  if (unit.empty() && parts.name == "seconds") unit = "s";
  // Lower case as in the tables, so "Sec" finds "sec" and "mA" finds "ma".
  const std::string written = lower(trim(unit));
  // "h:mm:ss", "hh:mm:ss.xxx", "Hours in hh:mm:ss.xxx", "d hh:mm:ss": clock times.
  if (&quantity == &time_quantity() && written.find(':') != std::string::npos) {
    // Clock times have no single factor, so the scale is left as it was.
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
    // Lists each unit once, for time "s, ms, min, h". The search is for a substring, so "s" must
    // come before "ms" in the table or it would be left out.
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

}  // namespace detail

// Reads parts such as time=~Time[s],current="I, cell"[mA]. Empty parts are skipped, and a repeated
// key replaces the earlier choice.
ColumnChoices parse_column_choices(std::string_view text) {
  using detail::lower;
  using detail::trim;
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
    // The first '=' ends the key, so the header may contain others. Without one, key and value
    // stay empty and the empty-header check below throws.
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
      // A lone '[' or ']' fails one of the two tests, so at least two characters remain and size()
      // - 2 below cannot wrap around.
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
        // For "[s]" alone nothing precedes the bracket, so the whole text becomes the header, just
        // as split_header treats such a field.
        choice.header = name.empty() ? std::string(value) : std::string(name);
      } else {
        choice.header = std::string(value);
      }
    }
    // Also catches "time=" and an empty pair of quotes.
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

}  // namespace cellfit::prepare
