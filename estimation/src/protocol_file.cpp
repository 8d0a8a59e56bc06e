/*
 * Turns the text of a protocol file into a cellmodel::Protocol, checks protocols and words the
 * notices about them. read_protocol_file loads the file and passes its text through
 * read_protocol_text to a ProtocolParser, which works line by line and ends at the first error
 * with a FatalInputError naming file and line. protocol_error applies the same kinds of range and
 * order checks to a finished Protocol, but returns its message instead of throwing. A rule changed
 * in one of the two therefore has to be changed in the other as well.
 */
#include "cellfit/estimation/protocol_file.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cellfit/textio.hpp"

namespace cellfit::estimation {
namespace {

// The messages below spell this limit out as "(0, 5] V", so they must change with it.
constexpr double kMaxVoltage = 5.0;  // V, as for the measured voltages

// The shortest text that reads back as `value`, for error reports.
std::string shortest(double value) {
  // The shortest form of a double takes at most 24 characters, so 32 always suffice. to_chars
  // writes no terminating zero, which is why the string is built from the end pointer.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Good for one parse() call, since the position, line number and duplicate marks are not reset.
// The parser only views the text, so the caller must keep that alive until parse() returns. A
// limit or rest the text does not mention keeps the value a default-constructed Protocol has.
class ProtocolParser {
 public:
  ProtocolParser(std::string_view text, std::string file_name)
      : text_(text), file_name_(std::move(file_name)) {
    // Left in place, the mark would stick to the first token and make a correct first key unknown.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text_.starts_with(kByteOrderMark)) text_.remove_prefix(kByteOrderMark.size());
  }

  cellmodel::Protocol parse() {
    while (next_line()) {
      if (tokens_.empty()) continue;
      const std::string_view key = tokens_[0];
      if (key == "charge_end_voltage") {
        limit(0, protocol_.charge_end_voltage);
        if (!(protocol_.charge_end_voltage > 0.0 && protocol_.charge_end_voltage <= kMaxVoltage)) {
          fail("the charge end voltage is " + shortest(protocol_.charge_end_voltage) +
               " V; it must be in (0, 5] V");
        }
      } else if (key == "hold_end_current") {
        limit(1, protocol_.hold_end_current);
        if (!(protocol_.hold_end_current > 0.0)) {
          fail("the hold end current is " + shortest(protocol_.hold_end_current) +
               " A; it must be greater than 0 (the current the hold falls to)");
        }
      } else if (key == "discharge_end_voltage") {
        limit(2, protocol_.discharge_end_voltage);
        if (!(protocol_.discharge_end_voltage > 0.0 &&
              protocol_.discharge_end_voltage <= kMaxVoltage)) {
          fail("the discharge end voltage is " + shortest(protocol_.discharge_end_voltage) +
               " V; it must be in (0, 5] V");
        }
      } else if (key == "rest") {
        // rest() also consumes the record lines that belong to it, so a numeric line that reaches
        // this loop belongs to no rest.
        rest();
      } else if (is_number_start(key)) {
        fail("a record line outside a rest (or beyond the record count its rest line gives)");
      } else {
        fail("unknown key '" + std::string(key) +
             "'; the keys are charge_end_voltage, hold_end_current, discharge_end_voltage and "
             "rest");
      }
    }
    // Compared only after the last line, because the limits may come in any order and either may
    // be left at its default.
    if (protocol_.discharge_end_voltage >= protocol_.charge_end_voltage) {
      line_ = limit_line_[2] != 0 ? limit_line_[2] : limit_line_[0];
      fail("the discharge end voltage " + shortest(protocol_.discharge_end_voltage) +
           " V is not below the charge end voltage " + shortest(protocol_.charge_end_voltage) +
           " V");
    }
    return protocol_;
  }

 private:
  // Needs a non-empty token. Signs count as numeric, so "-3" gets a range error later rather than
  // being called an unknown key.
  static bool is_number_start(std::string_view token) {
    const char c = token.front();
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  }

  // Reports the current line_; a caller whose error belongs to an earlier line sets line_ back
  // first.
  [[noreturn]] void fail(const std::string& what) const {
    throw textio::FatalInputError(file_name_ + ": line " + std::to_string(line_) + ": " + what);
  }

  // The next line's tokens (blanks and tabs between them, a comment cut off); false at the end.
  bool next_line() {
    // A final newline does not open another line. Blank and comment lines still return true, with
    // no tokens, so that line numbers match the file.
    if (position_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', position_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(position_, end - position_);
    position_ = end + 1;
    ++line_;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    tokens_.clear();
    std::size_t i = 0;
    // A carriage return counts as a blank, so files with Windows line ends read the same. Trailing
    // blanks leave i equal to start and add no empty token.
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) tokens_.push_back(line.substr(start, i - start));
    }
    return true;
  }

  // Exactly `count` values after the line's first token.
  void expect_values(std::size_t count, const std::string& what) const {
    // The subtraction is unsigned and relies on the line having at least its key.
    if (tokens_.size() - 1 != count) {
      fail(what + " takes " + std::to_string(count) + (count == 1 ? " value" : " values") +
           ", the line has " + std::to_string(tokens_.size() - 1));
    }
  }

  // from_chars accepts no leading plus, so it is skipped here. The whole token must be used up:
  // "1.7V" and "1,7" are both refused. The finiteness test is needed because from_chars also reads
  // "inf" and "nan".
  double number(std::size_t index, const char* what) const {
    const std::string_view token = tokens_[index];
    double value = 0.0;
    const char* begin = token.data();
    if (!token.empty() && token.front() == '+') ++begin;
    const auto [end, error] = std::from_chars(begin, token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) {
      fail(std::string(what) + " '" + std::string(token) + "' is not a finite number");
    }
    return value;
  }

  // `which` is 0 for the charge end, 1 for the hold end and 2 for the discharge end. Line numbers
  // start at 1, so 0 can stand for "not given yet".
  void limit(int which, double& value) {
    const std::string key(tokens_[0]);
    if (limit_line_[which] != 0) {
      fail(key + " is given twice (first on line " + std::to_string(limit_line_[which]) + ")");
    }
    limit_line_[which] = line_;
    expect_values(1, key);
    value = number(1, ("the value of " + key).c_str());
  }

  // Reads a line "rest name duration count" and then exactly count records. For example, "rest
  // before_discharge 600 2" may be followed by "300 1.5" and "600 1.45"; a third record would fall
  // back to parse() and fail there.
  void rest() {
    expect_values(3, "rest");
    // A view into the text, not into tokens_, so it stays valid when next_line() replaces the
    // tokens.
    const std::string_view name = tokens_[1];
    cellmodel::Rest* rest = nullptr;
    int which = 0;
    if (name == "before_charge") {
      rest = &protocol_.before_charge;
    } else if (name == "before_discharge") {
      rest = &protocol_.before_discharge;
      which = 1;
    } else if (name == "after_discharge") {
      rest = &protocol_.after_discharge;
      which = 2;
    } else {
      fail("unknown rest '" + std::string(name) +
           "'; the rests are before_charge, before_discharge and after_discharge");
    }
    if (rest_line_[which] != 0) {
      fail("the rest " + std::string(name) + " is given twice (first on line " +
           std::to_string(rest_line_[which]) + ")");
    }
    // Kept because line_ moves on with the records.
    const int rest_line = rest_line_[which] = line_;
    const double duration = number(2, "the duration");
    if (duration < 0.0) fail("the duration " + shortest(duration) + " s is negative");
    const double count_value = number(3, "the record count");
    // The count is read as a double, so "1e2" is accepted as 100. The upper limit must be tested
    // before the cast, since converting a value outside the range of int is undefined.
    if (count_value < 0.0 || count_value != std::floor(count_value) ||
        count_value > static_cast<double>(std::numeric_limits<int>::max())) {
      fail("the record count " + std::string(tokens_[3]) + " is not a whole number >= 0");
    }
    const auto count = static_cast<int>(count_value);
    // Record times must be above 0 and at most the duration, so no record could fit; this message
    // says so directly.
    if (count > 0 && duration == 0.0) fail("a rest of duration 0 has no records");
    rest->duration = duration;
    for (int k = 1; k <= count; ++k) {
      bool found = next_line();
      while (found && tokens_.empty()) found = next_line();
      if (!found || !is_number_start(tokens_[0])) {
        // Points back to the rest line, whose count is not met: with a count of 3 and two records,
        // k is 3 and the message says 2 follow.
        line_ = rest_line;
        fail("the rest " + std::string(name) + " gives " + std::to_string(count) +
             " records, and " + std::to_string(k - 1) + " record lines follow it");
      }
      if (tokens_.size() != 2) {
        fail("a record of the rest " + std::string(name) +
             " is two values, time (s) and voltage (V); the line has " +
             std::to_string(tokens_.size()));
      }
      const double t = number(0, "the time");
      const double v = number(1, "the voltage");
      // Starting from 0 makes the first time strictly positive, and later times strictly
      // increasing.
      const double previous = rest->times.empty() ? 0.0 : rest->times.back();
      if (!(t > previous && t <= duration)) {
        fail("the record time " + shortest(t) + " s must be after " + shortest(previous) +
             " s and not after the rest's duration " + shortest(duration) + " s");
      }
      if (!(v > 0.0 && v <= kMaxVoltage)) {
        fail("the voltage " + shortest(v) + " V must be in (0, 5] V");
      }
      rest->times.push_back(t);
      rest->voltages.push_back(v);
    }
  }

  std::string_view text_;
  std::string file_name_;
  std::size_t position_ = 0;
  int line_ = 0;
  std::vector<std::string_view> tokens_;
  int limit_line_[3] = {};  // the lines of the three limits, 0 while not given
  int rest_line_[3] = {};
  cellmodel::Protocol protocol_;
};

}  // namespace

// Returns the message of the first rule broken, or an empty string for a valid protocol. Unlike
// the parser it cannot assume finite numbers, so it tests for them itself.
std::string protocol_error(const cellmodel::Protocol& p) {
  const auto voltage = [](double v) { return std::isfinite(v) && v > 0.0 && v <= kMaxVoltage; };
  if (!voltage(p.charge_end_voltage)) {
    return "the charge end voltage is " + shortest(p.charge_end_voltage) +
           " V; it must be in (0, 5] V";
  }
  if (!(std::isfinite(p.hold_end_current) && p.hold_end_current > 0.0)) {
    return "the hold end current is " + shortest(p.hold_end_current) +
           " A; it must be a finite number greater than 0";
  }
  if (!voltage(p.discharge_end_voltage) || p.discharge_end_voltage >= p.charge_end_voltage) {
    return "the discharge end voltage is " + shortest(p.discharge_end_voltage) +
           " V; it must be in (0, 5] V and below the charge end voltage";
  }
  const std::pair<const char*, const cellmodel::Rest*> rests[3] = {
      {"before_charge", &p.before_charge},
      {"before_discharge", &p.before_discharge},
      {"after_discharge", &p.after_discharge}};
  for (const auto& [name, rest] : rests) {
    const std::string which = std::string("the rest ") + name;
    if (!(std::isfinite(rest->duration) && rest->duration >= 0.0)) {
      return which + " has the duration " + shortest(rest->duration) +
             " s; it must be finite and >= 0";
    }
    if (rest->times.size() != rest->voltages.size() ||
        rest->times.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return which + " has " + std::to_string(rest->times.size()) + " times and " +
             std::to_string(rest->voltages.size()) + " voltages; each record has one of each";
    }
    double previous = 0.0;
    for (std::size_t k = 0; k < rest->times.size(); ++k) {
      const double t = rest->times[k];
      // Written as a negation so that a NaN time, for which every comparison is false, is refused
      // too.
      if (!(t > previous && t <= rest->duration)) {
        return which + ", record " + std::to_string(k + 1) + ": the time " + shortest(t) +
               " s must be after " + shortest(previous) + " s and not after the duration " +
               shortest(rest->duration) + " s";
      }
      if (!voltage(rest->voltages[k])) {
        return which + ", record " + std::to_string(k + 1) + ": the voltage " +
               shortest(rest->voltages[k]) + " V must be in (0, 5] V";
      }
      previous = t;
    }
  }
  return "";
}

// snprintf cuts a notice at 511 characters, so a very long file name shortens the line instead of
// overrunning the buffer.
std::vector<std::string> protocol_notices(const cellmodel::Protocol& protocol,
                                          const std::string& file) {
  const cellmodel::RestRecords fitted = cellmodel::simulated_rest_records(protocol);
  std::vector<std::string> lines;
  char line[512];
  std::snprintf(line, sizeof line,
                "%s: the cycle as measured: charge to %.6g V, hold until %.6g A, discharge to "
                "%.6g V; rests of %.6g s before and %.6g s after the discharge, %d of their "
                "records compared",
                file.c_str(), protocol.charge_end_voltage, protocol.hold_end_current,
                protocol.discharge_end_voltage, protocol.before_discharge.duration,
                protocol.after_discharge.duration, fitted.total());
  lines.emplace_back(line);
  if (protocol.before_charge.duration > 0.0) {
    std::snprintf(line, sizeof line,
                  "%s: the rest before the charge (%.6g s, %zu records) is not simulated and "
                  "its records are not compared: the charge starts from the model's fixed "
                  "initial state, at zero current the model drains that state in about 10 s",
                  file.c_str(), protocol.before_charge.duration,
                  protocol.before_charge.times.size());
    lines.emplace_back(line);
  }
  const auto after = protocol.after_discharge.times.size();
  // This condition also keeps the unsigned subtraction below from wrapping: with 10 records and 7
  // fitted the notice says 3 of the 10.
  if (after > static_cast<std::size_t>(fitted.after_discharge)) {
    std::snprintf(line, sizeof line,
                  "%s: %zu of the %zu records of the rest after the discharge lie beyond %.6g s "
                  "and are not compared: at zero current after a discharge the model leaves "
                  "its range within minutes to hours, depending on the parameters",
                  file.c_str(), after - static_cast<std::size_t>(fitted.after_discharge), after,
                  cellmodel::kRestAfterDischargeLimit);
    lines.emplace_back(line);
  }
  return lines;
}

cellmodel::Protocol read_protocol_text(const std::string& text, const std::string& file_name) {
  return ProtocolParser(text, file_name).parse();
}

// No text from read_existing_file gives nullopt, whereas a text with errors throws, so the caller
// can tell an absent protocol from a faulty one.
std::optional<cellmodel::Protocol> read_protocol_file(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / kProtocolFile;
  const std::optional<std::string> text = textio::read_existing_file(file, textio::unit::protocol);
  if (!text) return std::nullopt;
  return read_protocol_text(*text, file.string());
}

}  // namespace cellfit::estimation
