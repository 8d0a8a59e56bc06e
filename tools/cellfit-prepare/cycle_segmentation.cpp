#include "cycle_segmentation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "cellfit/cellmodel.hpp"
#include "prepare_error.hpp"

namespace cellfit::prepare {
namespace {

// A current within this fraction of the largest |I| of the export is a rest: a cycler at rest
// reads zero to a few of its least significant digits, a step of the model never runs below
// 0.3 mA, 1.5 % of its 20 mA.
constexpr double kRestFraction = 1e-3;

// A step whose current ends below this fraction of its first value is a voltage hold.
constexpr double kHoldFall = 0.5;

// The first samples of a step give its current level; a few, so that one odd sample at the
// switch does not decide it.
constexpr std::size_t kLevelSamples = 5;

// The last sample of a step lags the voltage limit that ended it by up to one logging
// interval; 10 mV is a limit that differs, not a sample that came late.
constexpr double kVoltageTolerance = 0.01;
// The hold's end current, relative: cyclers log the sample that reached the limit.
constexpr double kHoldEndTolerance = 0.1;
// A constant current as a cycler regulates it varies far less than this.
constexpr double kCurrentTolerance = 0.01;

enum class Kind { rest, constant_current, hold };

struct Piece {
  std::size_t first = 0, last = 0;
  Kind kind = Kind::rest;
  int sign = 0;
};

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

std::string milliamperes(double amperes) {
  return format("%+.3f mA", amperes * 1e3);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// |I| at the start of samples first..last, from the first samples outside the rest band.
double current_level(const Measurement& m, std::size_t first, std::size_t last, double band) {
  std::vector<double> level;
  for (std::size_t i = first; i <= last && level.size() < kLevelSamples; ++i) {
    if (std::fabs(m.current[i]) > band) level.push_back(std::fabs(m.current[i]));
  }
  return level.empty() ? 0.0 : median(level);
}

// The first sample of the hold in a run that starts at constant current and ends at constant
// voltage: the split that minimizes the summed sample-to-sample change of |I| (relative to its
// level) before it and of V (relative to the hold voltage) after it. At constant current only
// V moves, in the hold mostly I, so each side's sum grows away from the true switch; changes
// rather than departures from a level keep a slowly drifting current on the charge's side.
// The change from the charge's last sample to the hold's first counts as the hold's: a split
// one sample early would otherwise drop the charge's last rise in voltage. Of equal splits the
// latest wins: a sample at the switch (the charge's current at the hold's voltage) changes
// nothing on either side and belongs to the charge, whose end it is.
std::size_t hold_start(const Measurement& m, std::size_t first, std::size_t last, double level) {
  const double hold_voltage = std::max(std::fabs(m.voltage[last]), 1e-3);
  const auto current_change = [&](std::size_t j) {
    return std::fabs(std::fabs(m.current[j]) - std::fabs(m.current[j - 1])) / level;
  };
  const auto voltage_change = [&](std::size_t j) {
    return std::fabs(m.voltage[j] - m.voltage[j - 1]) / hold_voltage;
  };
  double before = 0.0;  // current changes over first+1 .. split-1
  double after = 0.0;   // voltage changes over split .. last
  for (std::size_t j = first + 1; j <= last; ++j) after += voltage_change(j);
  std::size_t best = first + 1;
  double best_cost = after;
  for (std::size_t split = first + 2; split <= last; ++split) {
    before += current_change(split - 1);
    after -= voltage_change(split - 1);
    if (before + after <= best_cost) {
      best_cost = before + after;
      best = split;
    }
  }
  return best;
}

std::vector<std::pair<std::size_t, std::size_t>> segments(const Measurement& m, double band) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const auto state = [&](std::size_t i) {
    return std::fabs(m.current[i]) <= band ? 0 : (m.current[i] > 0 ? 1 : -1);
  };
  std::size_t start = 0;
  for (std::size_t i = 1; i <= m.size(); ++i) {
    const bool boundary =
        i == m.size() || (m.step_column ? m.step[i] != m.step[start] : state(i) != state(start));
    if (boundary) {
      out.emplace_back(start, i - 1);
      start = i;
    }
  }
  return out;
}

std::string lines_and_times(const Measurement& m, std::size_t first, std::size_t last) {
  return "lines " + std::to_string(m.line[first]) + " to " + std::to_string(m.line[last]) + " (" +
         format("%.6g", m.time[first]) + " to " + format("%.6g", m.time[last]) + " s)";
}

std::vector<Piece> pieces_of(const Measurement& m) {
  double largest = 0.0;
  for (double current : m.current) largest = std::max(largest, std::fabs(current));
  const double band = kRestFraction * largest;

  std::vector<Piece> pieces;
  for (const auto& [first, last] : segments(m, band)) {
    std::size_t positive = 0, negative = 0;
    for (std::size_t i = first; i <= last; ++i) {
      if (m.current[i] > band) ++positive;
      if (m.current[i] < -band) ++negative;
    }
    if (positive > 0 && negative > 0) {
      const auto [lowest, highest] =
          std::minmax_element(m.current.begin() + static_cast<std::ptrdiff_t>(first),
                              m.current.begin() + static_cast<std::ptrdiff_t>(last) + 1);
      throw PrepareError(m.file + ", " + lines_and_times(m, first, last) +
                         ": the current of step '" + m.step[first] +
                         "' changes sign within the step (from " + milliamperes(*lowest) + " to " +
                         milliamperes(*highest) + ")");
    }
    if (positive == 0 && negative == 0) {
      pieces.push_back({first, last, Kind::rest, 0});
      continue;
    }
    const int sign = positive > 0 ? 1 : -1;
    const double level = current_level(m, first, last, band);
    if (std::fabs(m.current[last]) >= kHoldFall * level) {
      pieces.push_back({first, last, Kind::constant_current, sign});
      continue;
    }
    // A hold right after a step at constant current of the same sign is a step of its own;
    // otherwise the run began at constant current and the hold is its second part.
    const bool follows_charge = !pieces.empty() && pieces.back().kind != Kind::rest &&
                                pieces.back().sign == sign && pieces.back().last + 1 == first;
    if (!follows_charge && last - first >= 2) {
      const std::size_t split = hold_start(m, first, last, level);
      if (split - first >= 2) {
        pieces.push_back({first, split - 1, Kind::constant_current, sign});
        pieces.push_back({split, last, Kind::hold, sign});
        continue;
      }
    }
    pieces.push_back({first, last, Kind::hold, sign});
  }
  return pieces;
}

Step step_of(const Measurement& m, const Piece& piece) {
  Step s;
  s.first = piece.first;
  s.last = piece.last;
  s.start = m.time[piece.first];
  s.end = m.time[piece.last];
  s.min_current = s.max_current = m.current[piece.first];
  double current_sum = 0.0, voltage_sum = 0.0;
  for (std::size_t i = piece.first; i <= piece.last; ++i) {
    current_sum += m.current[i];
    voltage_sum += m.voltage[i];
    s.min_current = std::min(s.min_current, m.current[i]);
    s.max_current = std::max(s.max_current, m.current[i]);
  }
  const auto n = static_cast<double>(piece.last - piece.first + 1);
  s.mean_current = current_sum / n;
  s.mean_voltage = voltage_sum / n;
  s.end_voltage = m.voltage[piece.last];
  s.end_current = m.current[piece.last];
  return s;
}

std::string describe(const Measurement& m, const Piece& piece) {
  const Step s = step_of(m, piece);
  std::string what;
  switch (piece.kind) {
    case Kind::rest:
      what = "rest";
      break;
    case Kind::constant_current:
      what = "constant current " + milliamperes(s.mean_current) + ", voltage " +
             format("%.3f", m.voltage[piece.first]) + " to " + format("%.3f V", s.end_voltage);
      break;
    case Kind::hold:
      what = "voltage hold at " + format("%.3f V", s.mean_voltage) + ", current " +
             milliamperes(m.current[piece.first]) + " to " + milliamperes(s.end_current);
      break;
  }
  return what + ", " + lines_and_times(m, piece.first, piece.last);
}

}  // namespace

double Step::current_variation() const {
  return mean_current == 0.0 ? 0.0 : (max_current - min_current) / std::fabs(mean_current);
}

Cycle find_cycle(const Measurement& m) {
  const std::vector<Piece> pieces = pieces_of(m);
  int progress = 0;  // 1: a charge was found, 2: a charge and the hold after it
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& charge = pieces[i];
    if (charge.kind != Kind::constant_current ||
        !(m.voltage[charge.last] > m.voltage[charge.first]) ||
        !(m.time[charge.last] > m.time[charge.first])) {
      continue;
    }
    progress = std::max(progress, 1);
    if (i + 1 == pieces.size() || pieces[i + 1].kind != Kind::hold ||
        pieces[i + 1].sign != charge.sign) {
      continue;
    }
    progress = 2;
    std::size_t j = i + 2;
    while (j < pieces.size() && pieces[j].kind == Kind::rest) ++j;
    if (j < pieces.size() && pieces[j].kind == Kind::constant_current &&
        pieces[j].sign == -charge.sign && m.time[pieces[j].last] > m.time[pieces[j].first]) {
      return {step_of(m, charge), step_of(m, pieces[i + 1]), step_of(m, pieces[j])};
    }
  }

  constexpr std::size_t kShown = 8;
  std::string found;
  for (std::size_t i = 0; i < pieces.size() && i < kShown; ++i) {
    found += (i == 0 ? "" : "; ") + describe(m, pieces[i]);
  }
  if (pieces.size() > kShown) found += "; and " + std::to_string(pieces.size() - kShown) + " more";
  const char* missing[] = {
      "no charge at constant current (a step whose voltage rises)",
      "no voltage hold right after the charge",
      "no discharge at constant current of the opposite sign after the voltage hold"};
  throw PrepareError(m.file + ": no complete charge / voltage hold / discharge cycle: " +
                     missing[progress] + "; found: " + found);
}

std::vector<std::string> differences_from_model(const Cycle& cycle) {
  using cellfit::cellmodel::kChargeEndVoltage;
  using cellfit::cellmodel::kDischargeEndVoltage;
  using cellfit::cellmodel::kHoldEndCurrent;
  using cellfit::cellmodel::kHoldVoltage;
  std::vector<std::string> out;
  const double charge_current = cycle.charge.mean_current;
  if (std::fabs(cycle.charge.end_voltage - kChargeEndVoltage) > kVoltageTolerance) {
    out.push_back("the charge ends at " + format("%.3f V", cycle.charge.end_voltage) +
                  "; the model's charge ends at 1.7 V");
  }
  if (std::fabs(cycle.hold.mean_voltage - kHoldVoltage) > kVoltageTolerance) {
    out.push_back("the voltage hold is at " + format("%.3f V", cycle.hold.mean_voltage) +
                  "; the model holds 1.7 V");
  }
  if (std::fabs(std::fabs(cycle.hold.end_current) - kHoldEndCurrent) >
      kHoldEndTolerance * kHoldEndCurrent) {
    out.push_back("the voltage hold ends at " +
                  format("%.3f mA", std::fabs(cycle.hold.end_current) * 1e3) +
                  "; the model's hold ends at 0.3 mA");
  }
  if (std::fabs(cycle.discharge.end_voltage - kDischargeEndVoltage) > kVoltageTolerance) {
    out.push_back("the discharge ends at " + format("%.3f V", cycle.discharge.end_voltage) +
                  "; the model's discharge ends at 0.8 V");
  }
  if (std::fabs(cycle.discharge.mean_current + charge_current) >
      kCurrentTolerance * std::fabs(charge_current)) {
    out.push_back("the discharge current " + milliamperes(cycle.discharge.mean_current) +
                  " is not the opposite of the charge current " + milliamperes(charge_current) +
                  "; the model discharges at " + milliamperes(-charge_current));
  }
  const std::pair<const char*, const Step*> constant_steps[] = {{"charge", &cycle.charge},
                                                                {"discharge", &cycle.discharge}};
  for (const auto& [name, step] : constant_steps) {
    if (step->current_variation() > kCurrentTolerance) {
      out.push_back("the current of the " + std::string(name) + " varies by " +
                    format("%.2f %%", 100.0 * step->current_variation()) + " (" +
                    milliamperes(step->min_current) + " to " + milliamperes(step->max_current) +
                    "); the model keeps it constant");
    }
  }
  return out;
}

}  // namespace cellfit::prepare
