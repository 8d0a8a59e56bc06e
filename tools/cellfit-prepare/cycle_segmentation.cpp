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
// And a current of a few uA is an idle channel's offset, whatever the export's largest: no step
// of the model runs below 0.3 mA.
constexpr double kIdleCurrent = 2e-6;  // A

// A step whose current ends below this fraction of its level is a voltage hold.
constexpr double kHoldFall = 0.5;

// The samples after a step's first that give its current level and noise; enough that their
// median is the level whatever one odd sample at the switch shows.
constexpr std::size_t kLevelSamples = 21;

// The median absolute difference of two independent normal samples is 0.954 sigma.
constexpr double kMedianDifferenceToSigma = 1.0 / 0.954;

// A departure beyond this many noise sigmas is a change, not noise: six sigmas are passed
// by chance once in 10^9 samples.
constexpr double kNoiseSigmas = 6.0;

// Cyclers regulate a current to far better than 0.02 % of it: a smaller departure is not a
// change even where the export shows no noise at all.
constexpr double kCurrentResolution = 2e-4;
// Likewise for the voltage that the split looks at: 1 mV.
constexpr double kVoltageResolution = 1e-3;

// A hold keeps its voltage within this (or within six noise sigmas, if larger).
constexpr double kHoldVoltageBand = 5e-3;
// A constant-current step keeps its current within this fraction of its level.
constexpr double kConstantCurrentBand = 0.05;

// A jump in the current between two samples of one step-column step that is larger than this
// many rest bands (and than the constant-current band) separates two steps the column did not
// tell apart; a rest's noise or a hold's fall from sample to sample is far smaller.
constexpr double kJumpRestBands = 10.0;
// Two steps inside one step-column step are told apart where each lasts this many samples.
constexpr std::size_t kLeastStepSamples = 3;

// A step may begin with a ramp of its own, the cycler bringing the current to the step's level
// within its first second or so; a ramp that lasts longer than this is a current that is not
// constant.
constexpr double kMostRampDuration = 5.0;  // s

// From one sample of a voltage hold to the next its current falls by more than this fraction:
// a constant current, as cyclers regulate it, varies far less.
constexpr double kHoldStepFall = 0.01;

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
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

std::string lines_and_times(const Measurement& m, std::size_t first, std::size_t last) {
  return "lines " + std::to_string(m.line[first]) + " to " + std::to_string(m.line[last]) + " (" +
         format("%.6g", m.time[first]) + " to " + format("%.6g", m.time[last]) + " s)";
}

// |I| of a constant-current step: the median of all its samples, which neither a ramp at its
// start nor a sample logged at a switch moves.
double step_level(const Measurement& m, std::size_t first, std::size_t last) {
  std::vector<double> values;
  values.reserve(last - first + 1);
  for (std::size_t i = first; i <= last; ++i) values.push_back(std::fabs(m.current[i]));
  return median(std::move(values));
}

// The samples at the start of the constant-current step first..last that ramp to its level
// `level` (|I|): each outside the step's band, each nearer the level than the one before, all
// within kMostRampDuration of the step's start and fewer than half of its samples. 0 where
// the step has no ramp of two samples or more (one odd first sample is logged at the switch).
std::size_t ramp_samples(const Measurement& m, std::size_t first, std::size_t last, double level) {
  const double band = kConstantCurrentBand * level;
  std::size_t n = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const double off = std::fabs(std::fabs(m.current[i]) - level);
    if (off <= band) break;
    if (m.time[i] - m.time[first] > kMostRampDuration) return 0;
    if (i > first && off >= std::fabs(std::fabs(m.current[i - 1]) - level)) return 0;
    ++n;
  }
  return n >= 2 && 2 * n < last - first + 1 ? n : 0;
}

// What the pieces are cut from: the export, its rest band, and the file's own classes.
class Segmenter {
 public:
  explicit Segmenter(const Measurement& m) : m_(m) {
    double largest = 0.0;
    for (double current : m.current) largest = std::max(largest, std::fabs(current));
    band_ = std::max(kRestFraction * largest, kIdleCurrent);
  }

  double band() const { return band_; }

  int state(std::size_t i) const {
    return std::fabs(m_.current[i]) <= band_ ? 0 : (m_.current[i] > 0 ? 1 : -1);
  }

  std::vector<Piece> pieces() const {
    std::vector<Piece> out;
    for (const auto& [first, last] : runs()) classify(first, last, out);
    return out;
  }

  // |I| of samples first..last at their start: the median after the first sample.
  double level(std::size_t first, std::size_t last) const {
    std::vector<double> values;
    const std::size_t from = last > first ? first + 1 : first;
    for (std::size_t i = from; i <= last && values.size() < kLevelSamples; ++i) {
      values.push_back(std::fabs(m_.current[i]));
    }
    return median(values);
  }

  // The noise sigma of `value` over samples first..last, from sample-to-sample differences.
  template <class Value>
  double noise(std::size_t first, std::size_t last, Value value) const {
    std::vector<double> differences;
    for (std::size_t i = first + 1; i <= last; ++i) {
      differences.push_back(std::fabs(value(i) - value(i - 1)));
    }
    return median(differences) * kMedianDifferenceToSigma;
  }

  double current_noise(std::size_t first, std::size_t last) const {
    const std::size_t from = std::min(last, first + 1);
    const std::size_t to = std::min(last, from + kLevelSamples);
    return noise(from, to, [&](std::size_t i) { return std::fabs(m_.current[i]); });
  }

  // The band within which the hold of samples first..last holds its voltage around `held`.
  double hold_band(std::size_t first, std::size_t last) const {
    const double sigma = noise(first, last, [&](std::size_t i) { return m_.voltage[i]; });
    return std::max(kHoldVoltageBand, kNoiseSigmas * sigma);
  }

  double median_voltage(std::size_t first, std::size_t last) const {
    std::vector<double> values(m_.voltage.begin() + static_cast<std::ptrdiff_t>(first),
                               m_.voltage.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    return median(std::move(values));
  }

 private:
  // Samples whose step, class or (without either) state stay the same; a single sample
  // between two runs of the same state is joined to them, as one odd sample at a switch does
  // not make a step.
  std::vector<std::pair<std::size_t, std::size_t>> runs() const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const bool by_column = m_.step_column.has_value() || m_.mode_column.has_value();
    const auto same = [&](std::size_t a, std::size_t b) {
      if (!by_column) return state(a) == state(b);
      if (m_.step_column && m_.step[a] != m_.step[b]) return false;
      return !m_.mode_column || m_.control[a] == m_.control[b];
    };
    std::size_t start = 0;
    for (std::size_t i = 1; i <= m_.size(); ++i) {
      if (i < m_.size() && same(start, i)) continue;
      out.emplace_back(start, i - 1);
      start = i;
    }
    if (by_column) return out;
    std::vector<std::pair<std::size_t, std::size_t>> joined;
    for (std::size_t r = 0; r < out.size(); ++r) {
      const bool blip = r > 0 && r + 1 < out.size() && out[r].first == out[r].second &&
                        state(out[r - 1].first) == state(out[r + 1].first);
      if (blip) {
        joined.back().second = out[r + 1].second;
        ++r;
      } else {
        joined.push_back(out[r]);
      }
    }
    return joined;
  }

  [[noreturn]] void fail(std::size_t first, std::size_t last, const std::string& what) const {
    throw PrepareError(m_.file + ", " + lines_and_times(m_, first, last) + ": " + what);
  }

  void classify(std::size_t first, std::size_t last, std::vector<Piece>& out) const {
    // Samples of the other sign than the run's are allowed at its first and last sample only:
    // a cycler logs the switch with the neighbouring step's current.
    std::size_t positive = 0, negative = 0;
    for (std::size_t i = first; i <= last; ++i) {
      const bool edge = last - first >= 2 && (i == first || i == last);
      if (edge) continue;
      if (state(i) > 0) ++positive;
      if (state(i) < 0) ++negative;
    }
    const Control control = m_.mode_column ? m_.control[first] : Control::unknown;
    if (positive > 0 && negative > 0) {
      const auto [lowest, highest] =
          std::minmax_element(m_.current.begin() + static_cast<std::ptrdiff_t>(first),
                              m_.current.begin() + static_cast<std::ptrdiff_t>(last) + 1);
      fail(first, last,
           "the current of step '" + step_name(first) + "' changes sign within the step (from " +
               milliamperes(*lowest) + " to " + milliamperes(*highest) + ")");
    }
    if (m_.step_column && !m_.mode_column) refuse_two_steps(first, last);
    if (control == Control::rest || (positive == 0 && negative == 0)) {
      out.push_back({first, last, Kind::rest, 0});
      return;
    }
    const int sign = positive > 0 ? 1 : -1;
    if (control == Control::constant_current) {
      out.push_back({first, last, Kind::constant_current, sign});
      return;
    }
    if (control == Control::constant_voltage) {
      out.push_back({first, last, Kind::hold, sign});
      return;
    }
    const double start_level = level(first, last);
    // The last two samples, so that one odd sample at the switch out of the step does not
    // make a hold of a step at constant current.
    const double end_current =
        last - first >= 2 ? std::max(std::fabs(m_.current[last]), std::fabs(m_.current[last - 1]))
                          : std::fabs(m_.current[last]);
    if (falls_throughout(first, last)) {
      out.push_back({first, last, Kind::hold, sign});
      return;
    }
    if (end_current >= kHoldFall * start_level) {
      out.push_back({first, last, Kind::constant_current, sign});
      return;
    }
    // The current falls. A run that holds its voltage throughout is a hold of its own.
    const std::size_t from = std::min(last, first + 1);
    const double held = median_voltage(from, last);
    const double band = hold_band(from, last);
    bool holds = true;
    for (std::size_t i = from; i <= last && holds; ++i) {
      holds = std::fabs(m_.voltage[i] - held) <= band;
    }
    if (holds) {
      out.push_back({first, last, Kind::hold, sign});
      return;
    }
    // Else it began at constant current: the hold starts where the voltage has reached the
    // limit to stay and the current has left its level to stay, whichever comes later.
    // The limit from the last samples, up to ten: in the hold, however short it is next to
    // the charge. The noise from up to the last half, 200 samples: too few underrate it, and
    // charge samples among them can only overrate it, which leaves the switch to the current.
    const std::size_t tail = last - std::min<std::size_t>((last - first) / 4, 10);
    const double limit = median_voltage(tail, last);
    const std::size_t noise_tail = last - std::min<std::size_t>((last - first) / 2, 200);
    const double voltage_sigma =
        noise(noise_tail, last, [&](std::size_t i) { return m_.voltage[i]; });
    const double at_limit = std::max(kVoltageResolution, kNoiseSigmas * voltage_sigma);
    const double current_sigma = current_noise(first, last);
    const double departure =
        std::max(kCurrentResolution * start_level, kNoiseSigmas * current_sigma);
    std::size_t voltage_reached = first;  // from here on the voltage stays at the limit
    std::size_t current_left = first;     // from here on the current stays below its level
    // One sample beyond the band is noise; two in a row are the voltage still on its way.
    for (std::size_t i = first; i <= last; ++i) {
      const bool off = std::fabs(m_.voltage[i] - limit) > at_limit;
      const bool off_before = i > first && std::fabs(m_.voltage[i - 1] - limit) > at_limit;
      if (off && (off_before || i == first)) voltage_reached = i + 1;
      if (std::fabs(m_.current[i]) >= start_level - departure) current_left = i + 1;
    }
    std::size_t split = std::max(voltage_reached, current_left);
    if (split > first + 2 && split + 3 <= last) {
      // The current has left its level by six noise sigmas some samples after the switch
      // where the hold's fall is slow. A hold's current falls about exponentially: a line
      // through the logarithm of its first samples meets the level at the switch, and the
      // samples after that point below the level belong to the hold.
      const std::size_t count = std::min<std::size_t>(20, last - split + 1);
      double st = 0.0, sy = 0.0, stt = 0.0, sty = 0.0;
      bool all_positive = true;
      for (std::size_t i = split; i < split + count; ++i) {
        const double t = m_.time[i] - m_.time[split];
        const double y = std::log(std::max(std::fabs(m_.current[i]), 1e-300));
        all_positive = all_positive && std::fabs(m_.current[i]) > 0.0;
        st += t;
        sy += y;
        stt += t * t;
        sty += t * y;
      }
      const double n = static_cast<double>(count);
      const double denominator = n * stt - st * st;
      if (all_positive && denominator > 0.0) {
        const double slope = (n * sty - st * sy) / denominator;
        const double intercept = (sy - slope * st) / n;
        if (slope < 0.0) {
          const double meets = m_.time[split] + (std::log(start_level) - intercept) / slope;
          while (split - 1 > std::max(voltage_reached, first + 1) && m_.time[split - 1] > meets &&
                 std::fabs(m_.current[split - 1]) < start_level) {
            --split;
          }
        }
      }
    }
    if (split - first < 2 || split > last) {
      fail(first, last,
           "the current falls from " + milliamperes(m_.current[first]) + " to " +
               milliamperes(m_.current[last]) +
               ", but no part of the step holds a voltage: the voltage runs from " +
               format("%.4f V", m_.voltage[first]) + " to " + format("%.4f V", m_.voltage[last]) +
               ", and the current does not stay at a level before it falls");
    }
    out.push_back({first, split - 1, Kind::constant_current, sign});
    out.push_back({split, last, Kind::hold, sign});
  }

  // A step-column step whose current jumps between two stable levels, a rest and a constant
  // current or two constant currents, holds two steps: cut into one they would be checked as
  // a step that neither is. The samples between two jumps are a level where there are at
  // least kLeastStepSamples of them, each within the constant-current band of their median
  // (a rest: each in the rest band). A level at the voltage the level before it ended at is
  // that step's hold, whose current has come to rest or to a flat end.
  void refuse_two_steps(std::size_t first, std::size_t last) const {
    if (last - first < 2 * kLeastStepSamples + 1) return;
    const auto jumps = [&](std::size_t i) {
      const double before = std::fabs(m_.current[i - 1]), after = std::fabs(m_.current[i]);
      const double jump = std::fabs(after - before);
      return jump > kConstantCurrentBand * std::max(before, after) && jump > kJumpRestBands * band_;
    };
    struct Level {
      std::size_t first = 0, last = 0;
      double current = 0.0;  // A, with the export's sign
    };
    const auto level_of = [&](std::size_t from, std::size_t to) -> std::optional<Level> {
      if (to - from + 1 < kLeastStepSamples) return std::nullopt;
      std::vector<double> values(m_.current.begin() + static_cast<std::ptrdiff_t>(from),
                                 m_.current.begin() + static_cast<std::ptrdiff_t>(to) + 1);
      const double middle = median(values);
      for (std::size_t i = from; i <= to; ++i) {
        const bool steady =
            std::fabs(middle) <= band_
                ? state(i) == 0
                : std::fabs(m_.current[i] - middle) <= kConstantCurrentBand * std::fabs(middle);
        if (!steady) return std::nullopt;
      }
      return Level{from, to, std::fabs(middle) <= band_ ? 0.0 : middle};
    };
    const auto describe_level = [&](const Level& l) {
      const std::string samples = std::to_string(l.last - l.first + 1) + " samples, lines " +
                                  std::to_string(m_.line[l.first]) + " to " +
                                  std::to_string(m_.line[l.last]);
      return l.current == 0.0
                 ? "a rest (" + samples + ")"
                 : "a constant current of " + milliamperes(l.current) + " (" + samples + ")";
    };
    std::optional<Level> previous;
    std::size_t start = first + 1;
    for (std::size_t i = first + 2; i <= last; ++i) {
      if (i < last && !jumps(i)) continue;
      const std::optional<Level> level = level_of(start, i - 1);
      start = i;
      if (!level) continue;
      if (previous) {
        const double held = m_.voltage[previous->last];
        const double band = hold_band(previous->last, level->last);
        bool holds = true;
        for (std::size_t k = previous->last; k <= level->last && holds; ++k) {
          holds = std::fabs(m_.voltage[k] - held) <= band;
        }
        if (!holds) {
          fail(first, last,
               "step '" + step_name(first) + "' holds two steps, " + describe_level(*previous) +
                   " and then " + describe_level(*level) +
                   ": name the export's mode column (--columns mode=HEADER), or leave the step "
                   "column unread (--columns step=none) to find the steps from the current");
        }
      }
      previous = level;
    }
  }

  std::string step_name(std::size_t i) const {
    return m_.step_column ? m_.step_names[m_.step[i]] : std::string();
  }

  // A hold of a few samples: the level of the samples after the first is the hold's fallen
  // current already, so the fall is seen from sample to sample instead. Its voltage stays in
  // the hold's band, and its current falls at every sample, to below half of its first.
  bool falls_throughout(std::size_t first, std::size_t last) const {
    if (last - first < 2) return false;
    for (std::size_t i = first + 1; i <= last; ++i) {
      if (std::fabs(m_.current[i]) >= (1.0 - kHoldStepFall) * std::fabs(m_.current[i - 1])) {
        return false;
      }
    }
    if (std::fabs(m_.current[last]) >= kHoldFall * std::fabs(m_.current[first])) return false;
    const double held = median_voltage(first, last);
    const double band = hold_band(first, last);
    for (std::size_t i = first; i <= last; ++i) {
      if (std::fabs(m_.voltage[i] - held) > band) return false;
    }
    return true;
  }

  const Measurement& m_;
  double band_ = 0.0;
};

Step step_of(const Measurement& m, std::size_t first, std::size_t last,
             bool constant_current = false) {
  Step s;
  s.first = first;
  s.last = last;
  s.start = m.time[first];
  s.end = m.time[last];
  // The current's figures leave out an odd first sample of a longer step, more than 5 % away
  // from the level of the samples after it: a cycler may log the switch into the step with a
  // current between the two steps' levels. At constant current, likewise an odd one of the
  // last two samples: the switch out of the step.
  // A ramp at the start of a constant-current step is left out too.
  double level = 0.0;
  if (constant_current) {
    level = median(std::vector<double>(m.current.begin() + static_cast<std::ptrdiff_t>(first),
                                       m.current.begin() + static_cast<std::ptrdiff_t>(last) + 1));
    s.ramp = ramp_samples(m, first, last, std::fabs(level));
  } else if (last - first >= 2) {
    std::vector<double> next;
    for (std::size_t i = first + 1; i <= last && next.size() < kLevelSamples; ++i) {
      next.push_back(m.current[i]);
    }
    level = median(std::move(next));
  }
  const auto odd = [&](std::size_t i) {
    if (i < first + s.ramp) return true;
    if (last - first < 2) return false;
    const bool at_edge = i == first || (constant_current && last - first >= 3 && i + 1 >= last);
    return at_edge && std::fabs(m.current[i] - level) > kConstantCurrentBand * std::fabs(level);
  };
  double current_sum = 0.0, voltage_sum = 0.0;
  std::size_t counted = 0;
  std::vector<double> voltages;
  for (std::size_t i = first; i <= last; ++i) {
    voltage_sum += m.voltage[i];
    voltages.push_back(m.voltage[i]);
    if (odd(i)) continue;
    current_sum += m.current[i];
    s.min_current = counted == 0 ? m.current[i] : std::min(s.min_current, m.current[i]);
    s.max_current = counted == 0 ? m.current[i] : std::max(s.max_current, m.current[i]);
    ++counted;
  }
  s.mean_current = current_sum / static_cast<double>(counted);
  s.mean_voltage = voltage_sum / static_cast<double>(last - first + 1);
  s.median_voltage = median(std::move(voltages));
  s.end_voltage = m.voltage[last];
  s.end_current = m.current[last];
  return s;
}

Step step_of(const Measurement& m, const Piece& piece) {
  return step_of(m, piece.first, piece.last, piece.kind == Kind::constant_current);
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
  what += ", " + lines_and_times(m, piece.first, piece.last);
  if (m.step_column) {
    const unsigned first = m.step[piece.first], last = m.step[piece.last];
    what += first == last ? ", step '" + m.step_names[first] + "'"
                          : ", steps '" + m.step_names[first] + "' to '" + m.step_names[last] + "'";
  }
  return what;
}

std::string found_text(const Measurement& m, const std::vector<Piece>& pieces) {
  constexpr std::size_t kShown = 8;
  std::string found;
  for (std::size_t i = 0; i < pieces.size() && i < kShown; ++i) {
    found += (i == 0 ? "" : "; ") + describe(m, pieces[i]);
  }
  if (pieces.size() > kShown) found += "; and " + std::to_string(pieces.size() - kShown) + " more";
  return found;
}

// The checks of the steps of one cycle; each failure names the step's lines.
class CycleCheck {
 public:
  CycleCheck(const Measurement& m, const Segmenter& segmenter, const std::vector<Piece>& pieces)
      : m_(m), s_(segmenter), pieces_(pieces) {}

  // One sample off the level is a sample logged at a switch; two are not a constant current.
  void constant_current(const Piece& p, const char* name) const {
    const double level = step_level(m_, p.first, p.last);
    const std::size_t ramp = ramp_samples(m_, p.first, p.last, level);
    const std::size_t from = std::min(p.last, p.first + std::max<std::size_t>(1, ramp));
    std::size_t off = 0, first_off = 0;
    for (std::size_t i = from; i <= p.last; ++i) {
      if (std::fabs(std::fabs(m_.current[i]) - level) > kConstantCurrentBand * level) {
        if (off++ == 0) first_off = i;
      }
    }
    if (off > 1) {
      fail(p, std::string("the ") + name + " is not at constant current: " + std::to_string(off) +
                  " samples, from line " + std::to_string(m_.line[first_off]) + " (" +
                  milliamperes(m_.current[first_off]) +
                  "), lie more than 5 % from the step's level " + milliamperes(p.sign * level));
    }
  }

  void hold(const Piece& p, const Piece& charge) const {
    const std::size_t from = std::min(p.last, p.first + 1);
    const double held = s_.median_voltage(from, p.last);
    const double band = s_.hold_band(from, p.last);
    for (std::size_t i = from; i <= p.last; ++i) {
      if (std::fabs(m_.voltage[i] - held) > band) {
        fail(p, "the voltage hold does not hold its voltage: line " + std::to_string(m_.line[i]) +
                    " has " + format("%.4f V", m_.voltage[i]) + " where the hold is at " +
                    format("%.4f V", held) + " (more than " + format("%.1f mV", band * 1e3) +
                    " apart)");
      }
      if (s_.state(i) != charge.sign && i < p.last) {
        fail(p, "the voltage hold carries no current of the charge's sign: line " +
                    std::to_string(m_.line[i]) + " has " + milliamperes(m_.current[i]));
      }
    }
    const double charge_end = m_.voltage[charge.last];
    if (std::fabs(charge_end - held) > std::max(kVoltageTolerance, band)) {
      fail(charge, "the charge ends at " + format("%.4f V", charge_end) +
                       (charge_end > held ? ", above" : ", below") + " the hold's " +
                       format("%.4f V", held) + " after it: the charge does not end at the " +
                       "hold's voltage");
    }
  }

  void rest(const Piece& p) const {
    const std::size_t from = std::min(p.last, p.first + 1);
    const std::size_t to = p.last > from ? p.last - 1 : p.last;
    for (std::size_t i = from; i <= to; ++i) {
      if (s_.state(i) != 0) {
        fail(p, "the rest carries current: line " + std::to_string(m_.line[i]) + " has " +
                    milliamperes(m_.current[i]));
      }
    }
  }

 private:
  [[noreturn]] void fail(const Piece& p, const std::string& what) const {
    throw PrepareError(m_.file + ", " + lines_and_times(m_, p.first, p.last) + ": " + what +
                       "; the steps found: " + found_text(m_, pieces_));
  }

  const Measurement& m_;
  const Segmenter& s_;
  const std::vector<Piece>& pieces_;
};

}  // namespace

double Step::current_variation() const {
  return mean_current == 0.0 ? 0.0 : (max_current - min_current) / std::fabs(mean_current);
}

Segmentation find_cycles(const Measurement& m) {
  const Segmenter segmenter(m);
  const std::vector<Piece> pieces = segmenter.pieces();
  const CycleCheck check(m, segmenter, pieces);
  Segmentation out;
  int progress = 0;  // 1: a charge was found, 2: a charge and the hold after it
  const auto is_charge = [&](const Piece& p) {
    return p.kind == Kind::constant_current && m.voltage[p.last] > m.voltage[p.first] &&
           m.time[p.last] > m.time[p.first];
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& charge = pieces[i];
    if (!is_charge(charge)) continue;
    progress = std::max(progress, 1);
    const bool hold_follows = i + 1 < pieces.size() && pieces[i + 1].kind == Kind::hold &&
                              pieces[i + 1].sign == charge.sign;
    std::size_t j = i + 2;
    while (hold_follows && j < pieces.size() && pieces[j].kind == Kind::rest) ++j;
    const bool discharge_follows =
        hold_follows && j < pieces.size() && pieces[j].kind == Kind::constant_current &&
        pieces[j].sign == -charge.sign && m.time[pieces[j].last] > m.time[pieces[j].first];
    if (!discharge_follows) {
      if (hold_follows) progress = 2;
      out.skipped.push_back(
          "the incomplete cycle from " + lines_and_times(m, charge.first, charge.last) + ": " +
          (hold_follows ? "no discharge of the opposite sign after its voltage hold"
                        : "no voltage hold right after its charge"));
      continue;
    }
    const Piece& hold = pieces[i + 1];
    const Piece& discharge = pieces[j];
    check.constant_current(charge, "charge");
    check.hold(hold, charge);
    check.constant_current(discharge, "discharge");
    Cycle cycle{step_of(m, charge), step_of(m, hold), step_of(m, discharge), {}, {}, {}};
    if (i > 0 && pieces[i - 1].kind == Kind::rest) {
      check.rest(pieces[i - 1]);
      cycle.rest_before_charge = step_of(m, pieces[i - 1]);
    }
    if (j > i + 2) {
      for (std::size_t r = i + 2; r < j; ++r) check.rest(pieces[r]);
      cycle.rest_before_discharge = step_of(m, pieces[i + 2].first, pieces[j - 1].last);
    }
    if (j + 1 < pieces.size() && pieces[j + 1].kind == Kind::rest) {
      check.rest(pieces[j + 1]);
      cycle.rest_after_discharge = step_of(m, pieces[j + 1]);
    }
    out.cycles.push_back(cycle);
    i = j;
  }
  if (!out.cycles.empty()) return out;

  const char* missing[] = {
      "no charge at constant current (a step whose voltage rises)",
      "no voltage hold right after the charge",
      "no discharge at constant current of the opposite sign after the voltage hold"};
  throw PrepareError(m.file + ": no complete charge / voltage hold / discharge cycle: " +
                     missing[progress] + "; found: " + found_text(m, pieces));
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
