/*
 * Writes a segmented cycle as line-based text, reads such text back into the fit's protocol, and
 * condenses the same values for the console. The writer and the summary both go through
 * rest_spans, which places each rest on the measurement's time axis, and record_count, which
 * decides how many records it gets, so the two agree on durations and counts. The reader depends
 * on the writer's layout: keys at the start of a line, and a rest's records directly under its
 * header line.
 */
#include "protocol_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>

#include "prepare_error.hpp"

namespace cellfit::prepare {
namespace {

// The largest voltage the fit reads as a measured one.
constexpr double kMostVoltage = 5.0;

// The pattern must take exactly one double. Text beyond 63 characters is cut off.
std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// `rest` points into the Cycle the spans were made from, so that Cycle must outlive them.
struct RestSpan {
  const char* name;
  const std::optional<Step>* rest;
  double origin = 0.0, duration = 0.0;  // s
};

// Gives the three rests in the order they are written, whether the cycle has them or not. A
// missing one keeps origin and duration 0 and ends up as "rest NAME 0 0", so a reader finds all
// three names.
std::vector<RestSpan> rest_spans(const Measurement& m, const Cycle& c) {
  std::vector<RestSpan> out;
  RestSpan before_charge{"before_charge", &c.rest_before_charge};
  if (c.rest_before_charge) {
    before_charge.origin = c.rest_before_charge->start;
    before_charge.duration = c.charge.start - c.rest_before_charge->start;
  }
  RestSpan before_discharge{"before_discharge", &c.rest_before_discharge};
  if (c.rest_before_discharge) {
    // Capping the switch at the discharge's start keeps the duration from going negative when the
    // estimated switch falls after it.
    before_discharge.origin = std::min(switch_time(m, c.hold).time, c.discharge.start);
    before_discharge.duration = c.discharge.start - before_discharge.origin;
  }
  RestSpan after_discharge{"after_discharge", &c.rest_after_discharge};
  if (c.rest_after_discharge) {
    // The same cap at this rest's end: a switch estimated later gives a duration of 0, and so no
    // records.
    after_discharge.origin =
        std::min(switch_time(m, c.discharge).time, c.rest_after_discharge->end);
    after_discharge.duration = c.rest_after_discharge->end - after_discharge.origin;
  }
  return {before_charge, before_discharge, after_discharge};
}

int record_count(const RestSpan& span) {
  // The negated comparison also turns away a NaN duration. Callers print 0 as the duration
  // whenever this count is 0.
  if (!*span.rest || !(span.duration > 0.0)) return 0;
  // Both indices are inclusive: samples 10 to 12 make 3 records, while a rest of 400 samples is
  // held to kMostRestRecords.
  const auto samples = static_cast<int>((*span.rest)->last - (*span.rest)->first + 1);
  return std::min(samples, kMostRestRecords);
}

// The rest's voltage at time `at`, from its samples first..last.
double voltage_at(const Measurement& m, const Step& rest, double at) {
  // These two returns also protect the search below: strictly between the first and last times,
  // there is a later sample to find and an earlier one to pair it with.
  if (at <= m.time[rest.first]) return m.voltage[rest.first];
  if (at >= m.time[rest.last]) return m.voltage[rest.last];
  const auto begin = m.time.begin() + static_cast<std::ptrdiff_t>(rest.first);
  const auto end = m.time.begin() + static_cast<std::ptrdiff_t>(rest.last) + 1;
  const auto after = static_cast<std::size_t>(std::upper_bound(begin, end, at) - m.time.begin());
  const std::size_t before = after - 1;
  // `after` is the first sample later than `at`, so the divisor is positive even where
  // neighbouring samples share a time.
  const double weight = (at - m.time[before]) / (m.time[after] - m.time[before]);
  return m.voltage[before] + weight * (m.voltage[after] - m.voltage[before]);
}

}  // namespace

std::string protocol_text(const Measurement& m, const Cycle& cycle) {
  return protocol_text(m, cycle, estimate_limits(m, cycle, {}));
}

std::string protocol_text(const Measurement& m, const Cycle& cycle, const Limits& limits) {
  // Comments on lines of their own, and after a value: every reader of the format skips them.
  std::string out = "# cellfit protocol: the cycle as the cycler ran it\n";
  const auto limit_lines = [&out](const char* key, const char* what, const Limit& limit) {
    const std::string value = format("%.9g", limit.value);
    // The value is printed twice from one string, so the two copies match exactly until somebody
    // edits the first. `how` must stay on one line, because only its beginning is put behind a
    // '#'.
    out += std::string("# ") + what + "\n# " + limit.how + "\n" + key + " " + value +
           "  # cellfit-prepare wrote " + value + "\n";
  };
  limit_lines("charge_end_voltage", "V: the charge ends here, and the hold holds this voltage",
              limits.charge_end_voltage);
  limit_lines("hold_end_current", "A: the hold ends when the current has fallen to this",
              limits.hold_end_current);
  limit_lines("discharge_end_voltage", "V: the discharge ends here", limits.discharge_end_voltage);
  out += "# rest NAME DURATION/s RECORDS, then per record: time since the rest began (s), V\n";
  for (const RestSpan& span : rest_spans(m, cycle)) {
    const int n = record_count(span);
    out += std::string("rest ") + span.name + " " + format("%.9g", n > 0 ? span.duration : 0.0) +
           " " + std::to_string(n) + "\n";
    // Counting from 1 leaves out the rest's very beginning. With 120 samples over 600 s, n is 50
    // and the records lie at 12, 24, ... 600 s.
    for (int k = 1; k <= n; ++k) {
      // The last record at the duration itself: never beyond the rest's end.
      const double t = k == n ? span.duration : span.duration * k / n;
      const double v = voltage_at(m, **span.rest, span.origin + t);
      // Written as a negation so that NaN is refused too. The test is on the interpolated voltage,
      // which is why the message names the line range of the whole rest.
      if (!(v > 0.0 && v <= kMostVoltage)) {
        const Step& rest = **span.rest;
        throw PrepareError(m.file + ", lines " + std::to_string(m.line[rest.first]) + " to " +
                           std::to_string(m.line[rest.last]) + ": the rest " + span.name +
                           " reads " + format("%.4f V", v) + ", outside (0, 5] V");
      }
      out += format("%.9g", t) + " " + format("%.9g", v) + "\n";
    }
  }
  return out;
}

std::optional<cellfit::Protocol> protocol_from_text(const std::string& text) {
  cellfit::Protocol p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Only a '#' in the first column makes a comment line. The note after a limit's value needs no
    // handling, since extraction of the number stops at the blank before it.
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "charge_end_voltage") fields >> p.charge_end_voltage;
    if (key == "hold_end_current") fields >> p.hold_end_current;
    if (key == "discharge_end_voltage") fields >> p.discharge_end_voltage;
    if (key != "rest") continue;
    std::string name;
    cellfit::Rest rest;
    int records = 0;
    fields >> name >> rest.duration >> records;
    // The records are taken from the same stream, so the outer loop goes on after the last of
    // them. The count must be tested before getline: the other way round, the line following the
    // records would be swallowed.
    for (int k = 0; k < records && std::getline(in, line); ++k) {
      std::istringstream record(line);
      double t = 0.0, v = 0.0;
      record >> t >> v;
      rest.times.push_back(t);
      rest.voltages.push_back(v);
    }
    // A rest of another name is dropped, but its records have been consumed by then and are not
    // mistaken for keys.
    if (name == "before_charge") p.before_charge = rest;
    if (name == "before_discharge") p.before_discharge = rest;
    if (name == "after_discharge") p.after_discharge = rest;
  }
  if (!in.eof()) return std::nullopt;
  return p;
}

std::string protocol_summary(const Measurement& m, const Cycle& cycle, const Limits& limits) {
  // The current is held in A and shown in mA: a limit of 0.05 A prints as "50 mA".
  std::string out = "Protocol: charge to " + format("%.5f V", limits.charge_end_voltage.value) +
                    ", hold to " + format("%.5g mA", limits.hold_end_current.value * 1e3) +
                    ", discharge to " + format("%.5f V", limits.discharge_end_voltage.value) +
                    "; rests";
  for (const RestSpan& span : rest_spans(m, cycle)) {
    const int n = record_count(span);
    out += std::string(" ") + span.name + " " + format("%.6g s", n > 0 ? span.duration : 0.0) +
           " (" + std::to_string(n) + " records)";
  }
  const std::pair<const char*, const Limit*> each[] = {
      {"charge end voltage", &limits.charge_end_voltage},
      {"hold end current", &limits.hold_end_current},
      {"discharge end voltage", &limits.discharge_end_voltage}};
  for (const auto& [name, limit] : each) out += std::string("\n  ") + name + ": " + limit->how;
  return out;
}

}  // namespace cellfit::prepare
