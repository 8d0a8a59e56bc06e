/*
 * Compares the magnitudes in a measurement with what their units allow and rescales them in place
 * where the values settle the matter. Voltages are judged by their range, times by how far they
 * advance against the date-time column. A correction changes the values, the column's scale and
 * its unit together and leaves a sentence in the decisions; a contradiction with a unit that was
 * stated for the time, or given on the command line for the voltage, throws instead.
 */
#include "unit_agreement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "export_columns.hpp"
#include "prepare_error.hpp"

namespace cellfit::prepare::detail {
namespace {

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// The time units a test's time is written in, by their seconds.
struct TimeUnit {
  const char* shown;
  double seconds;
};
constexpr TimeUnit kTimeUnits[] = {{"s", 1.0}, {"min", 60.0}, {"h", 3600.0}};

// The date-time's advance over the time's may exceed the unit's ratio by a test's pauses (the
// date-time runs on, the test's time stands), and fall short of it only by the rounding of the
// two clocks.
constexpr double kLeastRatio = 0.98, kMostRatio = 1.5;

void agree_voltage(Measurement& m) {
  // A scale other than 1 means the column was already converted to V. That includes the conversion
  // below, so a second call leaves the voltages alone.
  if (m.voltage_column.scale != 1.0) return;
  const auto [lowest_at, highest_at] = std::minmax_element(m.voltage.begin(), m.voltage.end());
  const double lowest = *lowest_at, highest = *highest_at;
  if (highest <= kMostCellVoltage) return;
  const Column& c = m.voltage_column;
  const std::string values = format("%.6g", lowest) + " to " + format("%.6g V", highest);
  // A range of 3000 to 4200 passes, being 3 to 4.2 V as mV. A highest value of 12 is too small for
  // mV and 6000 would still be 6 V, so both are refused; a zero or negative reading also rules mV
  // out.
  const bool as_millivolts =
      lowest > 0.0 && highest >= kLeastMillivoltReading && highest * 1e-3 <= kMostCellVoltage;
  // A unit given on the command line is not overruled, even when mV would fit; the message then
  // proposes the option that does.
  if (!as_millivolts || c.unit_source == Column::UnitSource::command_line) {
    throw PrepareError(m.file + ": the voltages under '" + c.header + "' run from " + values +
                       ", beyond any cell's " + format("%.0f V", kMostCellVoltage) +
                       (as_millivolts ? "; they are a cell's in mV: --columns " +
                                            columns_part("voltage", c.header, "[mV]")
                                      : "; name the voltage column with --columns " +
                                            columns_part("voltage", "HEADER", "[UNIT]")));
  }
  for (double& v : m.voltage) v *= 1e-3;
  m.voltage_column.scale = 1e-3;
  m.voltage_column.unit = "mV";
  m.decisions.push_back("the voltages under '" + c.header + "' run from " + values +
                        ", beyond any cell's: read as mV (" + format("%.6g", lowest * 1e-3) +
                        " to " + format("%.6g V", highest * 1e-3) + ")");
}

void agree_time(Measurement& m) {
  Column& c = m.time_column;
  // The comparison needs a second clock and at least two samples. A time column that is itself a
  // clock or date-time has no s, min or h to decide.
  if (!m.date_time_column || c.unit == kClockUnit || c.unit == "date-time" || m.size() < 2) return;
  const double advance = m.time.back() - m.time.front();  // in the unit as read, as s
  const double clock = m.date_time_span;
  // Both spans are divided or divided by below, so a standstill or a backward step leaves the unit
  // as read.
  if (!(advance > 0.0) || !(clock > 0.0)) return;
  // The advance in the unit the column is written in (1 for s, 60 for min ...).
  const double written = advance / c.scale;
  const TimeUnit* agreeing = nullptr;
  // At most one unit can fit, because the units lie a factor of 60 apart and the accepted band is
  // far narrower. A written advance of 120 against 7300 s gives 60.8 for s, 1.01 for min and 0.017
  // for h, so minutes agree.
  for (const TimeUnit& unit : kTimeUnits) {
    const double ratio = clock / (written * unit.seconds);
    if (ratio >= kLeastRatio && ratio <= kMostRatio) agreeing = &unit;
  }
  const std::string said = "the time under '" + c.header + "' advances " + format("%.6g", written) +
                           " from its first sample to its last, the " + "date-time under '" +
                           m.date_time_column->header + "' " + format("%.6g s", clock) + " (" +
                           format("%.4g h", clock / 3600.0) + ")";
  if (agreeing != nullptr && agreeing->seconds == c.scale) return;
  // Long pauses can push the ratio out of the band for every unit, so this is noted and not
  // treated as an error.
  if (agreeing == nullptr) {
    m.decisions.push_back(said + ": no unit of s, min or h agrees (pauses of the test?); read in " +
                          c.unit);
    return;
  }
  // Only an assumed unit may be replaced; one that the header or the command line states is a
  // contradiction the user has to resolve.
  if (c.unit_source != Column::UnitSource::assumed) {
    throw PrepareError(
        m.file + ": " + said + ": the time is in " + agreeing->shown + ", not in " + c.unit +
        " as " + (c.unit_source == Column::UnitSource::header ? "the header" : "--columns") +
        " says; name its unit: --columns " +
        columns_part("time", c.header, ("[" + std::string(agreeing->shown) + "]").c_str()));
  }
  // The times already carry the old scale, so only the quotient is applied: from an assumed s to
  // min it is 60, from min to h also 60.
  const double factor = agreeing->seconds / c.scale;
  for (double& t : m.time) t *= factor;
  c.scale = agreeing->seconds;
  c.unit = agreeing->shown;
  m.decisions.push_back(said + ": read in " + c.unit);
}

}  // namespace

// The checks are independent, but the voltage goes first: an export wrong in both is refused for
// its voltages.
void agree_units(Measurement& m) {
  agree_voltage(m);
  agree_time(m);
}

}  // namespace cellfit::prepare::detail
