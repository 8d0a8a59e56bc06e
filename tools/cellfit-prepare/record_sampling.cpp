/*
 * Resamples the measured charge and discharge at evenly spaced output times. Both sample_records
 * overloads first find how long the steps last, derive the two intervals with round_up, then let
 * sample_step append the times and voltages to a fresh Sampling. They differ in where a step ends:
 * at its segment's end, or at its estimated switch, where it is taken to be at its limit. The
 * sample times within a step must be ascending, as the interpolation searches them by bisection.
 */
#include "record_sampling.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>

namespace cellfit::prepare {
namespace {

// Fills the record times and voltages of one step.
void sample_step(const Measurement& m, const Step& step, int records, double interval,
                 double end_time, std::optional<double> end_value, std::vector<double>& times,
                 std::vector<double>& voltages) {
  const auto begin = m.time.begin() + static_cast<std::ptrdiff_t>(step.first);
  // One past the step's last sample, so that the search can return that sample.
  const auto end = m.time.begin() + static_cast<std::ptrdiff_t>(step.last) + 1;
  double t = 0.0;
  for (int k = 1; k <= records; ++k) {
    // The model's output times are repeated sums of the interval, not k times it.
    t += interval;
    times.push_back(t);
    const double at = step.start + t;
    if (at >= step.end) {
      const double last = m.voltage[step.last];
      // Without an end value the last voltage is held for the remaining records, and `end_time`
      // plays no part.
      if (!end_value || at == step.end) {
        voltages.push_back(last);
      } else if (at < end_time) {
        // Here end_time lies after step.end, so the divisor is positive. With 4.19 V last measured
        // at 1000 s and a limit of 4.2 V at 1002 s, a record at 1001 s gets 4.195 V.
        voltages.push_back(last + (at - step.end) / (end_time - step.end) * (*end_value - last));
      } else {
        voltages.push_back(*end_value);
      }
      continue;
    }
    // The first sample after `at`; the one before it exists because at >= step.start.
    const auto after = static_cast<std::size_t>(std::upper_bound(begin, end, at) - m.time.begin());
    const std::size_t before = after - 1;
    const double weight = (at - m.time[before]) / (m.time[after] - m.time[before]);
    voltages.push_back(m.voltage[before] + weight * (m.voltage[after] - m.voltage[before]));
  }
}

}  // namespace

// The value must be positive for the logarithm. For 36.123 and 4 digits the exponent is -2, the
// scaled value 3612.3, and the result 36.13; 123456 has exponent 2 and becomes 123500.
double round_up(double value, int digits) {
  const int exponent = static_cast<int>(std::floor(std::log10(value))) - (digits - 1);
  // Scaling by an exact power of ten (a multiplication for small values, a division for large
  // ones) keeps a value that already has `digits` digits exact.
  const double power = std::pow(10.0, std::abs(exponent));
  const double scaled = exponent < 0 ? value * power : value / power;
  const double nearest = std::round(scaled);
  // Without the tolerance, a scaled value a rounding error above 3612 would be raised to 3613.
  const double whole = std::fabs(scaled - nearest) <= 1e-9 * scaled ? nearest : std::ceil(scaled);
  return exponent < 0 ? whole / power : whole * power;
}

Sampling sample_records(const Measurement& m, const Cycle& cycle, int records) {
  assert(records >= 1 && cycle.charge.duration() > 0.0 && cycle.discharge.duration() > 0.0);
  Sampling s;
  s.records = records;
  s.hold_sets_charge_interval = cycle.hold_duration() > cycle.charge.duration();
  // Charge and hold share one interval, so the longer of them sets it. A charge of 3600 s and a
  // hold of 5000 s with 100 records give 50 s, and the charge's records after 3600 s repeat its
  // last voltage.
  const double charge_span = std::max(cycle.charge.duration(), cycle.hold_duration());
  s.charge_interval = round_up(charge_span / records, 4);
  s.discharge_interval = round_up(cycle.discharge.duration() / records, 4);
  sample_step(m, cycle.charge, records, s.charge_interval, cycle.charge.end, std::nullopt,
              s.charge_times, s.charge);
  sample_step(m, cycle.discharge, records, s.discharge_interval, cycle.discharge.end, std::nullopt,
              s.discharge_times, s.discharge);
  return s;
}

Sampling sample_records(const Measurement& m, const Cycle& cycle, int records,
                        const Limits& limits) {
  assert(records >= 1 && cycle.charge.duration() > 0.0 && cycle.discharge.duration() > 0.0);
  const double charge_end = switch_time(m, cycle.charge).time;
  // The two switches are estimated separately; the maximum keeps the hold's length from becoming
  // negative.
  const double hold_end = std::max(switch_time(m, cycle.hold).time, charge_end);
  const double discharge_end = switch_time(m, cycle.discharge).time;
  Sampling s;
  s.records = records;
  const double charge = charge_end - cycle.charge.start;
  const double hold = hold_end - charge_end;
  s.hold_sets_charge_interval = hold > charge;
  s.charge_interval = round_up(std::max(charge, hold) / records, 4);
  s.discharge_interval = round_up((discharge_end - cycle.discharge.start) / records, 4);
  // The step still supplies the samples, while the switch time and the limit only shape the
  // records after its last sample.
  sample_step(m, cycle.charge, records, s.charge_interval, charge_end,
              limits.charge_end_voltage.value, s.charge_times, s.charge);
  sample_step(m, cycle.discharge, records, s.discharge_interval, discharge_end,
              limits.discharge_end_voltage.value, s.discharge_times, s.discharge);
  return s;
}

}  // namespace cellfit::prepare
