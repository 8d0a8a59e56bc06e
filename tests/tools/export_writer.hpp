// Cycler exports written by the tests: a time series in the layouts instruments write.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace cellfit::testing {

// One sample of an export; `step` numbers the instrument's steps.
struct ExportSample {
  int step = 0;
  double time = 0.0;     // s
  double current = 0.0;  // A
  double voltage = 0.0;  // V
  int label = -1;        // written in the step column instead of `step`, when set
};

// How the samples are written.
struct ExportLayout {
  char delimiter = '\t';
  bool decimal_comma = false;
  bool byte_order_mark = false;
  bool crlf = false;
  bool quoted_header = false;
  std::string preamble;  // lines before the header, each ended by '\n'
  // Headers; an empty step header leaves the step column out.
  std::string step_header = "Step_Index";
  std::string time_header = "Test_Time(s)";
  std::string current_header = "Current(mA)";
  std::string voltage_header = "Voltage(V)";
  bool clock_times = false;      // h:mm:ss.fff instead of a number
  bool day_clock_times = false;  // "0d 00:00:05.000" instead of a number
  // Dates and times of day instead of a number, from 2024-11-20 11:38:41.707 on, in this form
  // ("us" 11/20/2024 11:38:41.707, "iso" 2024-11-20T11:38:41.707, "dotted" 20.11.2024 ...,
  // "day-first" 20/11/2024 ...), or from 2024-11-01 23:30 on, day first ("day-first-midnight"
  // 01/11/2024 23:30:00.000, then 02/11/2024 after midnight).
  std::string date_times;
  // A column of dates and times (in the form of date_times, "us" if empty) after the voltage,
  // when set.
  std::string date_time_header;
  // Each line as one quoted field, as a spreadsheet saves a column of text.
  bool every_line_quoted = false;
  // Three levels, as some cyclers export: a cycle row at the start, a step row at each step's
  // start, indented by one empty field, and the record rows indented by two; each level with a
  // header line of its own.
  bool three_levels = false;
  // A per-step time column written before the test's time, when set ("Time", "Step Time").
  std::string step_time_header;
  // A state column after the voltage, when set: the step's letter in state_letters (C, D, R),
  // and the current is written without its sign.
  std::string state_header;
  std::vector<std::string> state_letters;
  // A mode column after the voltage, when set: the step's text in mode_names.
  std::string mode_header;
  std::vector<std::string> mode_names;
  double time_scale = 1.0;              // s per unit of the written time
  double current_scale = 1e-3;          // A per unit of the written current
  double voltage_scale = 1.0;           // V per unit of the written voltage
  std::vector<std::string> step_names;  // text of step n is step_names[n], else the number
};

// `text` with every decimal point turned into a comma when `decimal_comma` is set.
inline std::string Localized(std::string text, bool decimal_comma) {
  if (decimal_comma) {
    for (char& c : text) {
      if (c == '.') c = ',';
    }
  }
  return text;
}

inline std::string ExportNumber(double value, bool decimal_comma) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return Localized(text, decimal_comma);
}

// h:mm:ss.fff
inline std::string ClockTime(double seconds, bool decimal_comma) {
  const auto hours = static_cast<int>(seconds / 3600.0);
  const auto minutes = static_cast<int>((seconds - 3600.0 * hours) / 60.0);
  char text[64];
  std::snprintf(text, sizeof text, "%d:%02d:%06.3f", hours, minutes,
                seconds - 3600.0 * hours - 60.0 * minutes);
  return Localized(text, decimal_comma);
}

// 0d 0:00:05.000, days then h:mm:ss.fff
inline std::string DayClockTime(double seconds, bool decimal_comma) {
  const auto days = static_cast<int>(seconds / 86400.0);
  return std::to_string(days) + "d " + ClockTime(seconds - 86400.0 * days, decimal_comma);
}

// 2024-11-20 11:38:41.707 and `seconds` after it, in `form`; within the day, as the tests' cycles
// are.
inline std::string DateTime(double seconds, const std::string& form, bool decimal_comma) {
  const double of_day = 11.0 * 3600.0 + 38.0 * 60.0 + 41.707 + seconds;
  const std::string clock = ClockTime(of_day, decimal_comma);
  const std::string padded = of_day < 10.0 * 3600.0 ? "0" + clock : clock;
  if (form == "iso") return "2024-11-20T" + padded;
  if (form == "day-first") return "20/11/2024 " + padded;
  if (form == "day-first-midnight") {
    const double from = 23.5 * 3600.0 + seconds;
    const bool next = from >= 86400.0;
    const double of = next ? from - 86400.0 : from;
    const std::string text = ClockTime(of, decimal_comma);
    return (next ? "02/11/2024 " : "01/11/2024 ") + (of < 36000.0 ? "0" + text : text);
  }
  if (form == "dotted") return "20.11.2024 " + padded;
  return "11/20/2024 " + padded;
}

// The text of an export of `samples`; values with ten significant digits (voltages to 1e-10 V
// or better, well below anything the tests resolve).
inline std::string ExportText(const std::vector<ExportSample>& samples,
                              const ExportLayout& layout) {
  const std::string end = layout.crlf ? "\r\n" : "\n";
  const std::string delimiter(1, layout.delimiter);
  std::string out = layout.byte_order_mark ? "\xEF\xBB\xBF" : "";
  for (char c : layout.preamble) {
    if (c == '\n') {
      out += end;
    } else {
      out.push_back(c);
    }
  }
  const auto header = [&](const std::string& name) {
    return layout.quoted_header ? "\"" + name + "\"" : name;
  };
  const bool with_step = !layout.step_header.empty();
  const std::string indent = layout.three_levels ? delimiter + delimiter : "";
  if (layout.three_levels) {
    out += header("Cycle ID") + delimiter + header("Capacity(mAh)") + end;
    out += delimiter + header("Step ID") + delimiter + header("Step Name") + end;
    out += indent + header("Record ID") + delimiter;
  }
  if (with_step) out += header(layout.step_header) + delimiter;
  if (!layout.step_time_header.empty()) out += header(layout.step_time_header) + delimiter;
  out += header(layout.time_header) + delimiter + header(layout.current_header) + delimiter +
         header(layout.voltage_header);
  if (!layout.state_header.empty()) out += delimiter + header(layout.state_header);
  if (!layout.mode_header.empty()) out += delimiter + header(layout.mode_header);
  if (!layout.date_time_header.empty()) out += delimiter + header(layout.date_time_header);
  out += end;
  const auto time_text = [&](double seconds) {
    const double time = seconds / layout.time_scale;
    if (!layout.date_times.empty()) return DateTime(time, layout.date_times, layout.decimal_comma);
    return layout.clock_times       ? ClockTime(time, layout.decimal_comma)
           : layout.day_clock_times ? DayClockTime(time, layout.decimal_comma)
                                    : ExportNumber(time, layout.decimal_comma);
  };
  int step = -1;
  double step_start = 0.0;
  int record = 0;
  if (layout.three_levels) out += "1" + delimiter + ExportNumber(12.5, layout.decimal_comma) + end;
  for (const ExportSample& s : samples) {
    const auto n = static_cast<std::size_t>(s.step);
    if (s.step != step) {
      step = s.step;
      step_start = s.time;
      if (layout.three_levels) out += delimiter + std::to_string(step) + delimiter + "CCCV" + end;
    }
    if (layout.three_levels) out += indent + std::to_string(++record) + delimiter;
    if (with_step) {
      const auto written = s.label >= 0 ? static_cast<std::size_t>(s.label) : n;
      out += (written < layout.step_names.size() ? layout.step_names[written]
                                                 : std::to_string(written)) +
             delimiter;
    }
    if (!layout.step_time_header.empty()) out += time_text(s.time - step_start) + delimiter;
    out += time_text(s.time);
    const double current = layout.state_header.empty() ? s.current : std::fabs(s.current);
    out += delimiter + ExportNumber(current / layout.current_scale, layout.decimal_comma);
    out += delimiter + ExportNumber(s.voltage / layout.voltage_scale, layout.decimal_comma);
    if (!layout.state_header.empty()) out += delimiter + layout.state_letters.at(n);
    if (!layout.mode_header.empty()) out += delimiter + layout.mode_names.at(n);
    if (!layout.date_time_header.empty()) {
      out += delimiter + DateTime(s.time, layout.date_times.empty() ? "us" : layout.date_times,
                                  layout.decimal_comma);
    }
    out += end;
  }
  if (!layout.every_line_quoted) return out;
  std::string quoted;
  std::size_t begin = layout.byte_order_mark ? 3 : 0;
  quoted = out.substr(0, begin);
  while (begin < out.size()) {
    const std::size_t stop = out.find(end, begin);
    std::string line = out.substr(begin, stop - begin);
    quoted += "\"";
    for (char c : line) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"" + end;
    begin = stop + end.size();
  }
  return quoted;
}

}  // namespace cellfit::testing
