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
  bool clock_times = false;             // h:mm:ss.fff instead of a number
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
  if (with_step) out += header(layout.step_header) + delimiter;
  out += header(layout.time_header) + delimiter + header(layout.current_header) + delimiter +
         header(layout.voltage_header) + end;
  for (const ExportSample& s : samples) {
    if (with_step) {
      const auto n = static_cast<std::size_t>(s.step);
      out += (n < layout.step_names.size() ? layout.step_names[n] : std::to_string(s.step)) +
             delimiter;
    }
    const double time = s.time / layout.time_scale;
    out += layout.clock_times ? ClockTime(time, layout.decimal_comma)
                              : ExportNumber(time, layout.decimal_comma);
    out += delimiter + ExportNumber(s.current / layout.current_scale, layout.decimal_comma);
    out += delimiter + ExportNumber(s.voltage / layout.voltage_scale, layout.decimal_comma);
    out += end;
  }
  return out;
}

}  // namespace cellfit::testing
