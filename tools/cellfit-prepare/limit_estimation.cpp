#include "limit_estimation.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "prepare_error.hpp"

namespace cellfit::prepare {
namespace {

// The samples of a step's end that the local fit uses: enough to tell a steep end from noise,
// few enough that the end's curvature stays local (16 s at 2 s logging, 80 s at 10 s).
constexpr std::size_t kEndSamples = 8;
constexpr std::size_t kFewestEndSamples = 4;
// The samples before those whose second differences give the noise.
constexpr std::size_t kNoiseSamples = 60;
// A sample lies off the logging interval when it follows the one before by less than this
// share of the interval: a cycler's clock keeps its interval to far better than 2 %, and a
// switch in the last 2 % of an interval moves a limit by a fiftieth of the interval's change.
constexpr double kOffInterval = 0.98;

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The step's logging interval: the median of its last intervals before the final one.
double logging_interval(const Measurement& m, const Step& s) {
  std::vector<double> gaps;
  const std::size_t from = s.last > s.first + 21 ? s.last - 20 : s.first + 1;
  for (std::size_t i = from; i < s.last; ++i) {
    const double gap = m.time[i] - m.time[i - 1];
    if (gap > 0.0) gaps.push_back(gap);
  }
  if (gaps.empty() && s.last > s.first) {
    return (m.time[s.last] - m.time[s.first]) / static_cast<double>(s.last - s.first);
  }
  return median(gaps);
}

// Least squares with up to three basis functions: the fitted value at the point `at` (the
// basis there), its standard error for a noise sigma, and the sum of squares.
struct LinearFit {
  bool ok = false;
  std::array<double, 3> c = {};
  double sum_of_squares = 0.0;
  double value = 0.0;
  double variance_factor = 0.0;  // g' (A'A)^-1 g: the value's variance over sigma^2
};

LinearFit least_squares(const std::vector<std::array<double, 3>>& rows,
                        const std::vector<double>& y, const std::array<double, 3>& at) {
  constexpr int k = 3;
  double a[k][k] = {};
  double b[k] = {};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (int p = 0; p < k; ++p) {
      b[p] += rows[i][static_cast<std::size_t>(p)] * y[i];
      for (int q = 0; q < k; ++q) {
        a[p][q] += rows[i][static_cast<std::size_t>(p)] * rows[i][static_cast<std::size_t>(q)];
      }
    }
  }
  // The inverse by Gauss-Jordan with partial pivoting: three columns.
  double inverse[k][k] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int col = 0; col < k; ++col) {
    int pivot = col;
    for (int r = col + 1; r < k; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    if (!(std::fabs(a[pivot][col]) > 1e-300)) return {};
    std::swap(a[col], a[pivot]);
    std::swap(inverse[col], inverse[pivot]);
    const double d = a[col][col];
    for (int q = 0; q < k; ++q) {
      a[col][q] /= d;
      inverse[col][q] /= d;
    }
    for (int r = 0; r < k; ++r) {
      if (r == col) continue;
      const double f = a[r][col];
      for (int q = 0; q < k; ++q) {
        a[r][q] -= f * a[col][q];
        inverse[r][q] -= f * inverse[col][q];
      }
    }
  }
  LinearFit fit;
  for (int p = 0; p < k; ++p) {
    for (int q = 0; q < k; ++q) fit.c[static_cast<std::size_t>(p)] += inverse[p][q] * b[q];
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double model = 0.0;
    for (std::size_t p = 0; p < 3; ++p) model += fit.c[p] * rows[i][p];
    fit.sum_of_squares += (y[i] - model) * (y[i] - model);
  }
  for (int p = 0; p < k; ++p) {
    fit.value += fit.c[static_cast<std::size_t>(p)] * at[static_cast<std::size_t>(p)];
    for (int q = 0; q < k; ++q) {
      fit.variance_factor +=
          at[static_cast<std::size_t>(p)] * inverse[p][q] * at[static_cast<std::size_t>(q)];
    }
  }
  fit.ok = std::isfinite(fit.value) && fit.variance_factor >= 0.0;
  return fit;
}

// A step's end value carried to time T from its last samples (t, y): a quadratic in t, or,
// where the end is steep, y = a + b ln(tau - t) + c t with tau beyond T (the end of a
// discharge or a charge, where a species runs out and the voltage follows the logarithm of
// what is left), taken when it fits better by more than the noise of one further parameter.
struct EndFit {
  bool ok = false;
  double value = 0.0;
  double standard_error = 0.0;
  double slope = 0.0;  // dy/dt at T
  bool logarithmic = false;
};

EndFit fit_end(const std::vector<double>& t, const std::vector<double>& y, double at, double dt,
               double noise, bool steep_allowed) {
  const std::size_t n = t.size();
  std::vector<std::array<double, 3>> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double s = (t[i] - at) / dt;
    rows[i] = {1.0, s, s * s};
  }
  const LinearFit quadratic = least_squares(rows, y, {1.0, 0.0, 0.0});
  if (!quadratic.ok) return {};

  // tau - T = r dt, searched over r in [1e-3, 1e4] on a logarithmic grid, then refined.
  const auto log_fit = [&](double r) {
    for (std::size_t i = 0; i < n; ++i) {
      const double s = (t[i] - at) / dt;
      rows[i] = {1.0, std::log(r - s), s};
    }
    return least_squares(rows, y, {1.0, std::log(r), 0.0});
  };
  double best_r = 0.0;
  LinearFit best;
  best.sum_of_squares = std::numeric_limits<double>::infinity();
  constexpr int kGrid = 120;
  for (int g = 0; g <= kGrid; ++g) {
    const double r = std::pow(10.0, -3.0 + 7.0 * g / kGrid);
    const LinearFit f = log_fit(r);
    if (f.ok && f.sum_of_squares < best.sum_of_squares) {
      best = f;
      best_r = r;
    }
  }
  if (best_r > 0.0) {
    // Golden-section search over ln r within one grid step on either side.
    const double step = 7.0 * std::log(10.0) / kGrid;
    double lo = std::log(best_r) - step, hi = std::log(best_r) + step;
    const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
    for (int it = 0; it < 40; ++it) {
      const double m1 = hi - golden * (hi - lo), m2 = lo + golden * (hi - lo);
      const LinearFit f1 = log_fit(std::exp(m1)), f2 = log_fit(std::exp(m2));
      const double s1 = f1.ok ? f1.sum_of_squares : std::numeric_limits<double>::infinity();
      const double s2 = f2.ok ? f2.sum_of_squares : std::numeric_limits<double>::infinity();
      if (s1 < s2) {
        hi = m2;
      } else {
        lo = m1;
      }
    }
    const double r = std::exp(0.5 * (lo + hi));
    const LinearFit f = log_fit(r);
    if (f.ok && f.sum_of_squares <= best.sum_of_squares) {
      best = f;
      best_r = r;
    }
  }

  EndFit out;
  out.ok = true;
  const double free = static_cast<double>(n) - 3.0;
  const bool steep = steep_allowed && best_r > 0.0 && best.ok &&
                     best.sum_of_squares < quadratic.sum_of_squares - 2.0 * noise * noise;
  const LinearFit& chosen = steep ? best : quadratic;
  out.logarithmic = steep;
  out.value = chosen.value;
  // The noise, or the scatter about the fit where that is larger (a misfit counts too).
  const double sigma =
      std::max(noise, free > 0.0 ? std::sqrt(chosen.sum_of_squares / free) : noise);
  out.standard_error = sigma * std::sqrt(chosen.variance_factor);
  out.slope = steep ? (-chosen.c[1] / best_r + chosen.c[2]) / dt : chosen.c[1] / dt;
  return out;
}

// The noise of a series from the second differences of its samples before the end window:
// for white noise of sigma, a second difference has the variance 6 sigma^2 (the series' own
// curvature there is far smaller at these intervals).
double noise_of(const std::vector<double>& y) {
  if (y.size() < 3) return 0.0;
  std::vector<double> d;
  for (std::size_t i = 2; i < y.size(); ++i)
    d.push_back(std::fabs(y[i] - 2.0 * y[i - 1] + y[i - 2]));
  // The median of |d| is 0.6745 standard deviations of d: robust to a few outliers.
  return median(d) / 0.6745 / std::sqrt(6.0);
}

// The values of a step's samples first..last (by `value`), its end window and the samples
// before it for the noise.
template <typename Value>
void end_samples(const Measurement& m, const Step& s, Value value, std::vector<double>& t,
                 std::vector<double>& y, std::vector<double>& before) {
  const std::size_t count = s.last - s.first + 1;
  const std::size_t window = std::min(kEndSamples, count);
  const std::size_t start = s.last + 1 - window;
  for (std::size_t i = start; i <= s.last; ++i) {
    t.push_back(m.time[i]);
    y.push_back(value(i));
  }
  const std::size_t noise_start = start > s.first + kNoiseSamples ? start - kNoiseSamples : s.first;
  for (std::size_t i = noise_start; i < start; ++i) before.push_back(value(i));
}

struct Estimate {
  double value = 0.0;
  double uncertainty = 0.0;
  std::string how;
};

// The end value of `s` at its switch: the local fit, its uncertainty with the switch time's.
template <typename Value>
Estimate estimate_end(const Measurement& m, const Step& s, Value value, bool logarithm,
                      const char* unit, double scale, const char* pattern) {
  const SwitchTime at = switch_time(m, s);
  std::vector<double> t, y, before;
  end_samples(
      m, s, [&](std::size_t i) { return logarithm ? std::log(value(i)) : value(i); }, t, y, before);
  const double dt = std::max(logging_interval(m, s), 1e-9);
  const double noise = noise_of(before.size() >= 3 ? before : y);
  Estimate e;
  const std::string when = "at the switch at " + format("%.6g s", at.time) + " (" + at.how + ")";
  if (t.size() < kFewestEndSamples) {
    e.value = logarithm ? std::exp(y.back()) : y.back();
    e.uncertainty = (logarithm ? e.value : 1.0) * noise;
    e.how = "the step's last sample (too few for a fit), " + when;
    return e;
  }
  // The hold's current falls smoothly to its end (ln |I| nearly straight): no steep end there.
  const EndFit fit = fit_end(t, y, at.time, dt, noise, !logarithm);
  const double spread = std::hypot(fit.standard_error, fit.slope * at.uncertainty);
  e.value = logarithm ? std::exp(fit.value) : fit.value;
  e.uncertainty = logarithm ? e.value * spread : spread;
  e.how = std::string("its last ") + std::to_string(t.size()) + " samples carried " + when +
          " by a local fit" +
          (fit.logarithmic ? " of a steep end, a + b ln(tau - t) + c t" : ", quadratic in t") +
          (logarithm ? " to ln |I|" : "") + ": " + format(pattern, e.value * scale) + " +- " +
          format(pattern, e.uncertainty * scale) + " " + unit;
  return e;
}

// A number with an optional unit from `units` (each a name and its factor); false when the
// text is not one.
bool parse_quantity(std::string_view text, const std::vector<std::pair<std::string, double>>& units,
                    double& value) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  double number = 0.0;
  const auto result = std::from_chars(begin, end, number);
  if (result.ec != std::errc() || result.ptr == begin) return false;
  std::string unit =
      lower(std::string_view(result.ptr, static_cast<std::size_t>(end - result.ptr)));
  unit.erase(std::remove_if(unit.begin(), unit.end(),
                            [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
             unit.end());
  if (unit.empty()) {
    value = number * units.front().second;
    return true;
  }
  for (const auto& [name, factor] : units) {
    if (unit == name) {
      value = number * factor;
      return true;
    }
  }
  return false;
}

const std::vector<std::pair<std::string, double>> kVoltageUnits = {{"v", 1.0}, {"mv", 1e-3}};
const std::vector<std::pair<std::string, double>> kCurrentUnits = {{"a", 1.0},
                                                                   {"ma", 1e-3},
                                                                   {"ua", 1e-6},
                                                                   {"\xc2\xb5"
                                                                    "a",
                                                                    1e-6}};

// Every number in `line` followed by one of `units` (blanks between them allowed).
std::vector<double> quantities_in(const std::string& line,
                                  const std::vector<std::pair<std::string, double>>& units) {
  std::vector<double> found;
  const std::string text = lower(line);
  std::size_t i = 0;
  while (i < text.size()) {
    const bool starts = (std::isdigit(static_cast<unsigned char>(text[i])) != 0) &&
                        (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) ||
                                     text[i - 1] == '.' || text[i - 1] == '_'));
    if (!starts) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.' || text[j] == ',' ||
            text[j] == 'e' ||
            ((text[j] == '-' || text[j] == '+') && j > i && text[j - 1] == 'e'))) {
      ++j;
    }
    std::string number = text.substr(i, j - i);
    std::replace(number.begin(), number.end(), ',', '.');
    std::size_t k = j;
    while (k < text.size() && text[k] == ' ') ++k;
    for (const auto& [name, factor] : units) {
      const bool unit_here = text.compare(k, name.size(), name) == 0 &&
                             (k + name.size() == text.size() ||
                              !std::isalpha(static_cast<unsigned char>(text[k + name.size()])));
      double v = 0.0;
      if (unit_here && parse_quantity(number, {{"", 1.0}}, v) && std::isfinite(v) && v > 0.0) {
        found.push_back(v * factor);
        break;
      }
    }
    i = j;
  }
  return found;
}

bool names(const std::string& line, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](const char* w) { return line.find(w) != std::string::npos; });
}

}  // namespace

SwitchTime switch_time(const Measurement& m, const Step& s) {
  const double dt = logging_interval(m, s);
  SwitchTime out;
  if (s.last > s.first && m.time[s.last] - m.time[s.last - 1] < kOffInterval * dt) {
    out.time = m.time[s.last];
    out.how = "its last sample, logged off its interval";
    return out;
  }
  const bool next = s.last + 1 < m.size();
  const double gap = next ? m.time[s.last + 1] - m.time[s.last] : 0.0;
  if (next && gap < kOffInterval * dt) {
    out.time = m.time[s.last + 1];
    out.how = "the next step's first sample, logged off the interval";
    return out;
  }
  // No sample marks the switch: the last sample is taken as the step's end, the switch lying
  // within one interval after it.
  out.time = m.time[s.last];
  out.uncertainty = dt / std::sqrt(12.0);
  out.how = "its last sample, on its interval: no sample marks the switch, which lies within " +
            format("%.6g s", dt) + " after it";
  return out;
}

LimitSettings parse_limits(std::string_view text) {
  LimitSettings out;
  out.where = "--limits";
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    const std::string_view part = text.substr(begin, comma - begin);
    begin = comma + 1;
    if (part.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    const std::size_t equals = part.find('=');
    const std::string key = lower(part.substr(0, equals));
    const std::string_view value_text =
        equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
    double value = 0.0;
    std::optional<double>* target = nullptr;
    bool read = false;
    if (key == "charge") {
      target = &out.charge_end_voltage;
      read = parse_quantity(value_text, kVoltageUnits, value);
    } else if (key == "discharge") {
      target = &out.discharge_end_voltage;
      read = parse_quantity(value_text, kVoltageUnits, value);
    } else if (key == "hold") {
      target = &out.hold_end_current;
      read = parse_quantity(value_text, kCurrentUnits, value);
    } else {
      throw PrepareError("--limits: '" + std::string(part) +
                         "' is not charge=V, hold=A or discharge=V");
    }
    if (!read || !(std::isfinite(value) && value > 0.0)) {
      throw PrepareError("--limits: '" + std::string(part) +
                         "' needs a positive number, in V or mV for a voltage, A, mA or uA for "
                         "the hold's end current");
    }
    *target = value;
    if (comma == text.size()) break;
  }
  return out;
}

LimitSettings limits_from_preamble(const std::vector<std::string>& preamble) {
  LimitSettings out;
  std::vector<std::string> where;
  for (std::size_t n = 0; n < preamble.size(); ++n) {
    const std::string line = lower(preamble[n]);
    const std::vector<double> volts = quantities_in(preamble[n], kVoltageUnits);
    const std::vector<double> amps = quantities_in(preamble[n], kCurrentUnits);
    const bool discharge = names(line, {"discharg"});
    const bool end = names(line, {"end", "cut", "limit", "min", "stop", "until", "lower"});
    const bool hold = names(line, {"hold", "cv", "constant voltage", "constant-voltage", "taper"});
    const std::string at = "line " + std::to_string(n + 1);
    if (volts.size() == 1 && amps.empty()) {
      if (discharge && end && !out.discharge_end_voltage) {
        out.discharge_end_voltage = volts.front();
        where.push_back(at);
      } else if (!discharge && (names(line, {"charg"}) || hold) && !out.charge_end_voltage) {
        out.charge_end_voltage = volts.front();
        where.push_back(at);
      }
    } else if (amps.size() == 1 && volts.empty() && !discharge &&
               (hold || names(line, {"end current", "cut-off current", "cutoff current"})) &&
               !out.hold_end_current) {
      out.hold_end_current = amps.front();
      where.push_back(at);
    }
  }
  out.where = "the export's preamble";
  for (std::size_t k = 0; k < where.size(); ++k) out.where += (k == 0 ? ", " : " and ") + where[k];
  return out;
}

LimitSettings limits_edited_in(const std::string& protocol_text) {
  LimitSettings out;
  out.where = "Protocol.txt, edited";
  std::size_t begin = 0;
  while (begin < protocol_text.size()) {
    const std::size_t end = std::min(protocol_text.find('\n', begin), protocol_text.size());
    const std::string line = protocol_text.substr(begin, end - begin);
    begin = end + 1;
    const std::size_t hash = line.find('#');
    const std::string data = line.substr(0, hash);
    const std::string note = hash == std::string::npos ? "" : line.substr(hash);
    char key[64] = {};
    double value = 0.0;
    if (std::sscanf(data.c_str(), "%63s %lf", key, &value) != 2 || !std::isfinite(value)) continue;
    std::optional<double>* target = nullptr;
    if (std::string(key) == "charge_end_voltage") target = &out.charge_end_voltage;
    if (std::string(key) == "hold_end_current") target = &out.hold_end_current;
    if (std::string(key) == "discharge_end_voltage") target = &out.discharge_end_voltage;
    if (target == nullptr) continue;
    // cellfit-prepare's own value carries the note "# cellfit-prepare wrote V".
    const std::string mark = "# cellfit-prepare wrote ";
    double wrote = 0.0;
    const bool ours = note.rfind(mark, 0) == 0 &&
                      std::sscanf(note.c_str() + mark.size(), "%lf", &wrote) == 1 && wrote == value;
    if (!ours) *target = value;
  }
  return out;
}

std::optional<double> snapped_voltage(double estimate, double uncertainty) {
  constexpr double kGrid = 0.01;      // V
  constexpr double kWidest = 1.0e-3;  // V: 2 u at most
  const double round = std::round(estimate / kGrid) * kGrid;
  if (2.0 * uncertainty <= kWidest && std::fabs(estimate - round) <= 2.0 * uncertainty) {
    return round;
  }
  return std::nullopt;
}

std::optional<double> snapped_current(double estimate, double uncertainty) {
  if (!(estimate > 0.0)) return std::nullopt;
  const double grid = std::pow(10.0, std::floor(std::log10(estimate)) - 1.0);  // 2 digits
  const double round = std::round(estimate / grid) * grid;
  if (2.0 * uncertainty <= 0.01 * estimate && std::fabs(estimate - round) <= 2.0 * uncertainty) {
    return round;
  }
  return std::nullopt;
}

Limits estimate_limits(const Measurement& m, const Cycle& cycle,
                       const std::vector<LimitSettings>& settings, bool snap) {
  const auto voltage = [&](std::size_t i) { return m.voltage[i]; };
  const auto current = [&](std::size_t i) { return std::fabs(m.current[i]); };
  Estimate charge = estimate_end(m, cycle.charge, voltage, false, "V", 1.0, "%.6f");
  const Estimate hold = estimate_end(m, cycle.hold, current, true, "mA", 1e3, "%.6g");
  const Estimate discharge = estimate_end(m, cycle.discharge, voltage, false, "V", 1.0, "%.6f");

  // The hold holds the charge's end voltage: its mean over its samples (the first two, while
  // the control settles, aside) is a second estimate of the same setting.
  std::vector<double> held;
  for (std::size_t i = cycle.hold.first + 2; i <= cycle.hold.last; ++i)
    held.push_back(m.voltage[i]);
  if (held.size() >= 10) {
    double mean = 0.0;
    for (const double v : held) mean += v;
    mean /= static_cast<double>(held.size());
    double var = 0.0;
    for (const double v : held) var += (v - mean) * (v - mean);
    const double se =
        std::sqrt(var / static_cast<double>(held.size() - 1) / static_cast<double>(held.size()));
    const double both = std::hypot(charge.uncertainty, se);
    std::string note = "; the hold held " + format("%.6f", mean) + " +- " + format("%.6f V", se);
    if (std::fabs(mean - charge.value) <= 3.0 * both && se > 0.0 && charge.uncertainty > 0.0) {
      const double wc = 1.0 / (charge.uncertainty * charge.uncertainty), wh = 1.0 / (se * se);
      charge.value = (wc * charge.value + wh * mean) / (wc + wh);
      charge.uncertainty = 1.0 / std::sqrt(wc + wh);
      note +=
          "; the two combined, weighted by their uncertainties: " + format("%.6f", charge.value) +
          " +- " + format("%.6f V", charge.uncertainty);
    } else {
      note += ", not within 3 uncertainties of the charge's end: the charge's end is taken";
    }
    charge.how += note;
  }

  const auto limit = [&](const Estimate& e, std::optional<double> LimitSettings::*field,
                         bool is_voltage, const char* unit, double scale, const char* pattern) {
    Limit out;
    out.estimate = e.value;
    out.estimate_uncertainty = e.uncertainty;
    for (const LimitSettings& s : settings) {
      if (s.*field) {
        out.value = *(s.*field);
        out.source = s.where;
        out.how = "set by " + s.where + " (from the samples: " + e.how + ")";
        return out;
      }
    }
    out.value = e.value;
    out.uncertainty = e.uncertainty;
    out.source = "estimated";
    out.how = e.how;
    if (snap) {
      const std::optional<double> round = is_voltage ? snapped_voltage(e.value, e.uncertainty)
                                                     : snapped_current(e.value, e.uncertainty);
      if (round) {
        out.value = *round;
        out.uncertainty = 0.0;
        out.source = "snapped";
        out.how = e.how + "; snapped to the round setting " + format(pattern, *round * scale) +
                  " " + unit + ", within 2 uncertainties";
      }
    }
    return out;
  };
  Limits limits;
  limits.charge_end_voltage =
      limit(charge, &LimitSettings::charge_end_voltage, true, "V", 1.0, "%.6g");
  limits.hold_end_current = limit(hold, &LimitSettings::hold_end_current, false, "mA", 1e3, "%.6g");
  limits.discharge_end_voltage =
      limit(discharge, &LimitSettings::discharge_end_voltage, true, "V", 1.0, "%.6g");
  return limits;
}

}  // namespace cellfit::prepare
