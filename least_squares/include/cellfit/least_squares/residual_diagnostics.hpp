// What the residuals of one step say about the fit: is their RMSE the noise of the data, are
// they systematic, which records stand out. Each finding that says the model does not describe
// the data becomes a warning with a stable code.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cellfit::least_squares {

// Below 0.1 mV a misfit is under the voltage resolution of a cycler: noise-free data fit to
// the integrator's accuracy, whose residuals are smooth and tiny, and nothing is said about
// them. Every decision below uses at least this as the noise.
inline constexpr double kVoltageResolution = 1.0e-4;  // V

// The RMSE says "misfit" when it exceeds the noise by this many standard deviations of their
// ratio. At the noise the ratio scatters by about 1.6 / sqrt(n) over n records: 0.71 / sqrt(n)
// from the RMSE itself and about 1.4 / sqrt(n) from the noise estimate (the median of the
// correlated second differences is a far less efficient estimate than an RMS; the figure is
// the spread over simulated Gaussian noise).
inline constexpr double kMisfitDeviations = 5.0;

// A step whose RMSE is this many times its noise (at least kVoltageResolution) is a gross
// misfit: the estimate is no answer at all. At the noise the ratio lies within 1 + 1.6 /
// sqrt(n) * 5 for n records, under 2 from 10 records on, and a single rest record at 10 noise
// standard deviations has a chance of 1e-23; over 120 clean fits (three truths, 0.5 and 2 mV
// of noise) the largest ratio of any step was 1.26. Misfits of an effect the model lacks stay
// well below (5 % capacity fade 6.0, systematic charge residuals of 3 mV 1.45), while swapped
// charge and discharge columns reach 216 and one decimal-comma record, read as two numbers,
// 228 (bench/describes_data_campaign.py, 1 mV of noise).
inline constexpr double kGrossMisfitFactor = 10.0;

// The residuals are "systematic" when their lag-1 autocorrelation is positive with a p-value
// below this. It is tested once per step, so over the two steps of a few experiments the
// chance of a false alarm at the noise stays under 1 in 1000. On 196 records it finds a
// linear drift of 3 mV peak to peak under 1 mV of noise nearly always (at p < 1e-3: 100 %,
// 2 mV 64 %, simulated); a runs test of the signs, at the same level, 88 % and 23 %.
inline constexpr double kSystematicPValue = 1.0e-4;

// Outliers lie beyond max(4, z_n) robust standard deviations, where z_n is the level that n
// Gaussian residuals all stay inside with probability 0.998: 4.4 for the 196 records of the
// bundled example, more for longer steps, so that the false-alarm rate does not grow with n.
// At 0.99 (z = 4.05 at 196 records) 5 runs of 120 on clean data named an outlier (bench/
// misfit_diagnostics.py): the scale is itself estimated, which fattens the tail.
inline constexpr double kOutlierDeviations = 4.0;
inline constexpr double kOutlierFalseAlarm = 0.002;

// The noise of measured voltages v[0..n-1] (V), from the data alone: the median absolute
// second difference v[i-1] - 2 v[i] + v[i+1], scaled to a standard deviation. A second
// difference of white noise of standard deviation s has standard deviation sqrt(6) s, and it
// removes a linear trend exactly and a smooth curve up to h^2 times its curvature, where a
// successive difference would keep the whole slope of a charge curve. The median ignores the
// few records where the voltage bends sharply (the ends of a step) and single bad records.
// Needs n >= 3; returns 0 otherwise.
double noise_of_measurements(const double* v, int n);

struct ResidualFindings {
  int records = 0;     // residuals of the step
  int compared = 0;    // those before a padded end (see diagnose_residuals)
  double rmse = 0.0;   // V, over all records
  double noise = 0.0;  // V, estimated or given
  bool noise_given = false;
  double lag1_correlation = 0.0;    // of the residuals, outliers set to their median
  double systematic_p_value = 1.0;  // one-sided: as correlated as this or more, at the noise
  std::vector<int> outliers;        // record numbers, 1-based
  bool rmse_above_noise = false;
  bool systematic = false;
  bool gross_misfit = false;  // the RMSE is kGrossMisfitFactor times the noise or more
  // Where the noise came from: "data" (the step's own measured voltages), "given", or
  // "charge and discharge" (a rest's: see diagnose_rest).
  std::string noise_source = "data";
  // The tests that too few records left out, each with the records it needs, e.g. "outliers
  // (needs 5 records)"; empty when every test ran.
  std::vector<std::string> skipped;
};

// What each test needs: the noise estimate three records (one second difference; a rest takes
// its noise elsewhere), the outlier test kOutlierRecords (a median and a robust scale of fewer
// say nothing), the autocorrelation test kSystematicRecords (its normal approximation).
inline constexpr int kOutlierRecords = 5;
inline constexpr int kSystematicRecords = 10;

// The findings of one step: measured[i] the measured voltage of record i + 1 and r[i] its
// residual (measured - simulated), i = 0..n-1. `noise` is the known noise (V); without it the
// noise is estimated from `measured`. Records at the end of the step that repeat the value
// before them exactly are the padding of a step that ended early (the record beyond the end
// compared with the last voltage): they count in the RMSE but not in the noise estimate, the
// autocorrelation or the outliers, since their residuals are one value repeated. A residual
// that is not finite (a cycle that failed) gives an RMSE of NaN and no finding.
ResidualFindings diagnose_residuals(const double* measured, const double* r, int n,
                                    std::optional<double> noise);

// The findings of the compared records of a rest at zero current: measured[i] and r[i] as for
// diagnose_residuals. A rest's records are often few and far apart (one every 10 min), where
// second differences measure the relaxation's curvature, not the noise; the cycler measured
// them on the same voltage channel as the charge and discharge, so their noise is
// `cycle_noise`, the smaller of the experiment's charge and discharge noise, estimated from
// `cycle_records` records (or the given noise). The RMSE test allows for the spread of both
// (0.71 / sqrt(n) of the RMSE, 1.6 / sqrt(cycle_records) of that noise). The rest's voltage
// levels off at a cycler's resolution, so a record equal to the one before it is a
// measurement, not padding: every record is compared. Outliers need kOutlierRecords records,
// the autocorrelation kSystematicRecords; with fewer they are listed in `skipped`.
ResidualFindings diagnose_rest(const double* measured, const double* r, int n,
                               std::optional<double> noise, double cycle_noise, int cycle_records);

struct DiagnosticWarning {
  std::string code;  // "gross_misfit", "rmse_above_noise", "systematic_residuals", "outliers"
  std::string message;
};

// The warnings of a step's findings, each naming `where` (e.g. "experiment 2 (dir), discharge"
// or "discharge"); none when the findings say that the model describes the data.
std::vector<DiagnosticWarning> diagnostic_warnings(const std::string& where,
                                                   const ResidualFindings& findings);

// One line of the diagnostics table: step, records, RMSE and noise in mV (a given noise marked
// "*"), their ratio, the lag-1 autocorrelation and its p-value, the outlier count; the header
// names the first column "experiment, step" when `numbered`.
std::string diagnostics_line(const std::string& step, const ResidualFindings& findings);
std::string diagnostics_header(bool numbered);

struct Problem;

// The findings of every step of every experiment of `problem` from its residual vector r (as
// ResidualModel::residuals fills it): per experiment, "charge" then "discharge", then with a
// protocol its simulated rests that compare records, "rest before_discharge" and "rest
// after_discharge" (diagnose_rest).
struct StepFindings {
  int experiment = 0;  // 0-based
  std::string step;
  ResidualFindings findings;
  // A rest's records: they are judged as the steps are, but the rule of the experiment far
  // worse than the others compares charge and discharge only, which every experiment has.
  bool rest = false;
};
std::vector<StepFindings> diagnose_problem(const Problem& problem, const double* r,
                                           std::optional<double> noise);

// Their warnings, in the order of the findings; with one experiment a step is named alone
// ("discharge"), with several with its experiment ("discharge of experiment 2 (dir)").
std::vector<DiagnosticWarning> problem_diagnostic_warnings(const Problem& problem,
                                                           const std::vector<StepFindings>& all);

// The misfit of experiment e beyond its noise: the root of the mean over its steps of
// max(0, RMSE^2 - noise^2), in V.
double misfit_beyond_noise(const std::vector<StepFindings>& all, int e);

// The experiments (0-based, in order) that fit far worse than the others, judged by their
// misfit beyond the noise: a step's RMSE above its noise (rmse_above_noise) and a misfit above
// kFarMisfitFactor times the median misfit of the others. When one of k experiments is offset
// by d, the shared formal potential moves by about d / k: the bad one keeps a misfit of about
// (k - 1) d / k, each other one of d / k, so with three experiments the bad one's misfit is
// twice the others' and the RMSE ratio, diluted by the noise, is smaller still. Its RMSE
// (rmse[e], of experiment e) must also exceed the others' median: data whose noise estimate
// swallows their misfit (voltages that jump from record to record) leave a misfit of 0, and
// that must not make a better-fitting experiment the far worse one. Needs at least three
// experiments (with two the bad one cannot be told from the good one).
inline constexpr double kFarMisfitFactor = 1.5;
std::vector<int> misfit_far_above_others(const std::vector<StepFindings>& all,
                                         const std::vector<double>& rmse);

}  // namespace cellfit::least_squares
