#include "cellfit/least_squares/residual_diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cellfit/least_squares/problem.hpp"

namespace cellfit::least_squares {
namespace {

// 1 / Phi^-1(3/4): the median absolute deviation of a normal variable times this is its
// standard deviation.
constexpr double kMadToSigma = 1.482602218505602;

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                   values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  return 0.5 * (lower + upper);
}

// The standard deviation of values about `centre`, robustly: starting from the median
// absolute deviation `mad`, the RMS of the values within `level` standard deviations, three
// times over (a standard normal variable within +-4 has variance 0.99888, so the cut needs no
// correction worth making). The MAD alone is too rough a scale for a 4-sigma limit: its spread
// over 196 records is 8 %, enough to call a 3.6-sigma record an outlier in one run of twenty;
// the trimmed RMS spreads by about 5 %, as an RMS does, and a bad record does not enter it.
double robust_scale(const std::vector<double>& values, double centre, double mad, double level) {
  double sigma = kMadToSigma * mad;
  for (int pass = 0; pass < 3 && sigma > 0.0; ++pass) {
    double square = 0.0;
    int count = 0;
    for (const double v : values) {
      if (std::fabs(v - centre) > level * sigma) continue;
      square += (v - centre) * (v - centre);
      ++count;
    }
    if (count < 2) break;
    sigma = std::sqrt(square / count);
  }
  return sigma;
}

// Upper tail of the standard normal distribution.
double normal_upper_tail(double z) {
  return 0.5 * std::erfc(z / std::sqrt(2.0));
}

// The z beyond which n independent standard normal values all stay with probability
// 1 - false_alarm (two-sided), by bisection on the monotone tail.
double simultaneous_level(int n, double false_alarm) {
  const double tail = false_alarm / (2.0 * std::max(1, n));
  double low = 0.0;
  double high = 40.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (low + high);
    (normal_upper_tail(mid) > tail ? low : high) = mid;
  }
  return high;
}

// The records before the padding at the end: a trailing run of values equal to the one
// before them is one voltage repeated, not a measurement.
int compared_records(const double* measured, int n) {
  int used = n;
  while (used >= 2 && measured[used - 1] == measured[used - 2]) --used;
  return used;
}

// The lag-1 autocorrelation of r[0..n-1] about its mean. Residuals that follow a trend or a
// wave are alike from one record to the next; an offset of the whole step is left to the RMSE.
double lag1_correlation(const std::vector<double>& r) {
  const int n = static_cast<int>(r.size());
  double sum = 0.0;
  for (const double x : r) sum += x;
  const double mean = n > 0 ? sum / n : 0.0;
  double square = 0.0;
  double cross = 0.0;
  for (int i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    square += (r[at] - mean) * (r[at] - mean);
    if (i > 0) cross += (r[at] - mean) * (r[at - 1] - mean);
  }
  return square > 0.0 ? cross / square : 0.0;
}

std::string deviations_text(int records) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2g",
                std::max(kOutlierDeviations, simultaneous_level(records, kOutlierFalseAlarm)));
  return buffer;
}

std::string millivolts(double volts) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3g mV", 1000.0 * volts);
  return buffer;
}

}  // namespace

double noise_of_measurements(const double* v, int n) {
  if (n < 3) return 0.0;
  std::vector<double> second;
  second.reserve(static_cast<std::size_t>(n - 2));
  for (int i = 1; i + 1 < n; ++i) second.push_back(std::fabs(v[i - 1] - 2.0 * v[i] + v[i + 1]));
  return kMadToSigma * median(std::move(second)) / std::sqrt(6.0);
}

namespace {

// The findings of r[0..n-1] of which the first `m` are compared (the rest padding), at the
// noise `noise` (V) whose ratio to the RMSE spreads by `spread` at the noise. The outliers'
// scale is at least `scale_floor` (V).
ResidualFindings judge(const double* r, int n, int m, double noise, double spread,
                       double scale_floor) {
  ResidualFindings f;
  f.records = n;
  f.compared = m;
  f.noise = noise;
  // Residuals of a cycle that failed at the estimate are NaN: there is nothing to judge.
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(r[i])) {
      f.rmse = std::nan("");
      return f;
    }
  }
  double square = 0.0;
  for (int i = 0; i < n; ++i) square += r[i] * r[i];
  f.rmse = std::sqrt(square / n);
  const double noise_used = std::max(f.noise, kVoltageResolution);
  f.rmse_above_noise = f.rmse > noise_used * (1.0 + kMisfitDeviations * spread);
  f.gross_misfit = f.rmse >= kGrossMisfitFactor * noise_used;

  std::vector<double> values(r, r + m);
  if (m < kOutlierRecords) {
    f.skipped.push_back("outliers (needs " + std::to_string(kOutlierRecords) + " records)");
  }
  if (m < kSystematicRecords) {
    f.skipped.push_back("systematic residuals (needs " + std::to_string(kSystematicRecords) +
                        " records)");
  }
  if (m >= kOutlierRecords) {
    const double centre = median(values);
    std::vector<double> deviation(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) deviation[i] = std::fabs(values[i] - centre);
    const double deviations =
        std::max(kOutlierDeviations, simultaneous_level(m, kOutlierFalseAlarm));
    const double sigma =
        std::max(robust_scale(values, centre, median(deviation), deviations), scale_floor);
    const double level = deviations * sigma;
    for (int i = 0; i < m; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (std::fabs(values[at] - centre) > level) {
        f.outliers.push_back(i + 1);
        // One bad record would dominate the sums of the correlation and hide a trend.
        values[at] = centre;
      }
    }
  }
  if (m >= kSystematicRecords) {
    // At the noise, sqrt(n) (rho + 1/n) is about standard normal; residuals that follow a
    // trend make rho positive, so the test is one-sided.
    f.lag1_correlation = lag1_correlation(values);
    f.systematic_p_value =
        normal_upper_tail((f.lag1_correlation + 1.0 / m) * std::sqrt(static_cast<double>(m)));
  }
  f.systematic = m >= kSystematicRecords && f.rmse > kVoltageResolution &&
                 f.systematic_p_value < kSystematicPValue;
  return f;
}

}  // namespace

ResidualFindings diagnose_residuals(const double* measured, const double* r, int n,
                                    std::optional<double> noise) {
  if (n <= 0) {
    ResidualFindings f;
    f.noise_source = noise ? "given" : "data";
    f.noise_given = noise.has_value();
    return f;
  }
  const int m = compared_records(measured, n);
  // 1.6 / sqrt(n): the spread of rmse / noise at the noise (see kMisfitDeviations); a given
  // noise is taken as exact, so only the RMSE's own spread counts.
  const double spread = (noise ? 0.71 : 1.6) / std::sqrt(std::max(1, m));
  ResidualFindings f = judge(r, n, m, noise ? *noise : noise_of_measurements(measured, m), spread,
                             kVoltageResolution);
  f.noise_given = noise.has_value();
  f.noise_source = noise ? "given" : "data";
  return f;
}

ResidualFindings diagnose_rest(const double* /*measured*/, const double* r, int n,
                               std::optional<double> noise, double cycle_noise, int cycle_records) {
  const double own = 0.71 * 0.71 / std::max(1, n);
  const double spread =
      noise ? std::sqrt(own) : std::sqrt(own + 1.6 * 1.6 / std::max(1, cycle_records));
  // The robust scale of a few residuals is itself a rough estimate, far too often small (at 5
  // records one clean rest in seven had an "outlier", at 20 one in sixty): the noise, known
  // from the cycle's many records, is its floor.
  const double level = noise ? *noise : cycle_noise;
  ResidualFindings f = judge(r, n, n, level, spread, std::max(level, kVoltageResolution));
  f.noise_given = noise.has_value();
  f.noise_source = noise ? "given" : "charge and discharge";
  return f;
}

std::vector<DiagnosticWarning> diagnostic_warnings(const std::string& where,
                                                   const ResidualFindings& f) {
  std::vector<DiagnosticWarning> out;
  const std::string noise_source = f.noise_given ? "given"
                                   : f.noise_source == "charge and discharge"
                                       ? "that of its charge and discharge"
                                       : "estimated from the data";
  if (f.rmse_above_noise) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.3g", f.rmse / std::max(f.noise, kVoltageResolution));
    if (f.gross_misfit) {
      // A rest's records come from the protocol file, not the voltage columns.
      const bool rest = f.noise_source == "charge and discharge";
      out.push_back({"gross_misfit",
                     "Warning: " + where + ": the RMSE " + millivolts(f.rmse) + " is " + ratio +
                         " times the noise, a gross misfit: the estimate is no answer. " +
                         (rest ? "Rest voltages or times that are not this cycle's, or a "
                                 "relaxation the model lacks?"
                               : "Swapped charge and discharge columns, a decimal comma, another "
                                 "cell or another protocol?")});
    }
    out.push_back({"rmse_above_noise",
                   "Warning: " + where + ": the RMSE " + millivolts(f.rmse) + " is " + ratio +
                       " times the noise (" + millivolts(f.noise) + ", " + noise_source +
                       "); the model does not describe these data to their noise"});
  }
  if (f.systematic) {
    char p[32];
    std::snprintf(p, sizeof p, "%.2f, p = %.2g", f.lag1_correlation, f.systematic_p_value);
    out.push_back({"systematic_residuals",
                   "Warning: " + where + ": the residuals are systematic (lag-1 autocorrelation " +
                       std::string(p) +
                       "); another protocol, a drift or an effect the model lacks?"});
  }
  if (!f.outliers.empty()) {
    std::string records;
    const std::size_t shown = std::min<std::size_t>(f.outliers.size(), 10);
    for (std::size_t i = 0; i < shown; ++i) {
      records += (i > 0 ? ", " : "") + std::to_string(f.outliers[i]);
    }
    if (shown < f.outliers.size()) {
      records += " and " + std::to_string(f.outliers.size() - shown) + " more";
    }
    out.push_back({"outliers", "Warning: " + where + ": " + std::to_string(f.outliers.size()) +
                                   (f.outliers.size() == 1 ? " outlier" : " outliers") +
                                   " beyond a robust " + deviations_text(f.compared) +
                                   " sigma, record " + records +
                                   "; a bad record (a decimal comma, a typing error)?"});
  }
  return out;
}

std::string diagnostics_header(bool numbered) {
  return std::string(numbered ? "  experiment, step" : "  step            ") +
         "  records  RMSE / mV  noise / mV  RMSE/noise  corr.        p  outliers";
}

std::string diagnostics_line(const std::string& step, const ResidualFindings& f) {
  char line[160];
  std::snprintf(line, sizeof line, "  %-16s  %7d  %9.4g  %10.4g%s %10.3g  %5.2f  %7.2g  %8zu",
                step.c_str(), f.records, 1000.0 * f.rmse, 1000.0 * f.noise,
                f.noise_given ? "*" : " ", f.noise > 0.0 ? f.rmse / f.noise : 0.0,
                f.lag1_correlation, f.systematic_p_value, f.outliers.size());
  return line;
}

std::vector<StepFindings> diagnose_problem(const Problem& problem, const double* r,
                                           std::optional<double> noise) {
  std::vector<StepFindings> all;
  std::vector<double> measured;
  for (std::size_t e = 0; e < problem.experiments.size(); ++e) {
    const auto& experiment = problem.experiments[e];
    const int n = experiment.ndata;
    measured.resize(static_cast<std::size_t>(n));
    for (int column = 0; column < 2; ++column) {
      for (int i = 0; i < n; ++i) {
        measured[static_cast<std::size_t>(i)] = experiment.measured.record[i][column];
      }
      all.push_back({static_cast<int>(e), column == 0 ? "charge" : "discharge",
                     diagnose_residuals(measured.data(), r + column * n, n, noise), false});
    }
    // The records of a protocol's rests, if any, follow charge and discharge: their noise is
    // that of the same voltage channel in the cycle's steps.
    if (experiment.protocol) {
      const ResidualFindings& charge = all[all.size() - 2].findings;
      const ResidualFindings& discharge = all.back().findings;
      const bool charge_quieter = charge.noise <= discharge.noise;
      const double cycle_noise = charge_quieter ? charge.noise : discharge.noise;
      const int cycle_records = charge_quieter ? charge.compared : discharge.compared;
      const cellmodel::RestRecords counts = cellmodel::simulated_rest_records(*experiment.protocol);
      const cellmodel::Rest* rests[2] = {&experiment.protocol->before_discharge,
                                         &experiment.protocol->after_discharge};
      const int count[2] = {counts.before_discharge, counts.after_discharge};
      const char* names[2] = {"rest before_discharge", "rest after_discharge"};
      const double* at = r + 2 * n;
      for (int k = 0; k < 2; ++k) {
        if (count[k] > 0) {
          all.push_back({static_cast<int>(e), names[k],
                         diagnose_rest(rests[k]->voltages.data(), at, count[k], noise, cycle_noise,
                                       cycle_records),
                         true});
        }
        at += count[k];
      }
    }
    r += estimation::residual_count(experiment);
  }
  return all;
}

std::vector<DiagnosticWarning> problem_diagnostic_warnings(const Problem& problem,
                                                           const std::vector<StepFindings>& all) {
  std::vector<DiagnosticWarning> out;
  for (const StepFindings& s : all) {
    std::string where = s.step;
    if (problem.experiments.size() > 1) {
      where = s.step + " of experiment " + std::to_string(s.experiment + 1) + " (" +
              problem.experiments[static_cast<std::size_t>(s.experiment)].directory + ")";
    }
    for (auto& w : diagnostic_warnings(where, s.findings)) out.push_back(std::move(w));
  }
  return out;
}

double misfit_beyond_noise(const std::vector<StepFindings>& all, int e) {
  double sum = 0.0;
  int steps = 0;
  for (const StepFindings& s : all) {
    if (s.experiment != e || s.rest) continue;
    const double excess = s.findings.rmse * s.findings.rmse - s.findings.noise * s.findings.noise;
    sum += std::max(0.0, excess);
    ++steps;
  }
  return steps > 0 ? std::sqrt(sum / steps) : 0.0;
}

std::vector<int> misfit_far_above_others(const std::vector<StepFindings>& all,
                                         const std::vector<double>& rmse) {
  std::vector<int> far;
  const int experiments = static_cast<int>(rmse.size());
  if (experiments < 3) return far;
  std::vector<double> misfit(static_cast<std::size_t>(experiments));
  for (int e = 0; e < experiments; ++e) {
    misfit[static_cast<std::size_t>(e)] = misfit_beyond_noise(all, e);
  }
  for (int e = 0; e < experiments; ++e) {
    bool above_noise = false;
    for (const StepFindings& s : all) {
      above_noise = above_noise || (s.experiment == e && !s.rest && s.findings.rmse_above_noise);
    }
    std::vector<double> others;
    for (int k = 0; k < experiments; ++k) {
      if (k != e) others.push_back(misfit[static_cast<std::size_t>(k)]);
    }
    std::vector<double> other_rmse;
    for (int k = 0; k < experiments; ++k) {
      if (k != e) other_rmse.push_back(rmse[static_cast<std::size_t>(k)]);
    }
    if (above_noise && misfit[static_cast<std::size_t>(e)] > kFarMisfitFactor * median(others) &&
        rmse[static_cast<std::size_t>(e)] > median(other_rmse)) {
      far.push_back(e);
    }
  }
  return far;
}

}  // namespace cellfit::least_squares
