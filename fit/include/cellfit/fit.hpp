// cellfit as a library: experiments and options in, one result value out. The console report,
// "Estimation report.json" and the Python module are views of FitResult; none of them computes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cellfit {

inline constexpr int kParameters = 5;
// The most starts a fit takes (the command line's --starts too).
inline constexpr int kMaxStarts = 100000;
// The most records a step of an experiment holds ("Voltage data.txt" has no more).
inline constexpr int kMaxRecords = 200;
using Vector5 = std::array<double, kParameters>;

// x1 = -ln k_a, x2 = -ln k_c, x3 = E0 / V, x4 = -ln D, x5 = R / ohm.
struct Bounds {
  Vector5 lower = {};
  Vector5 upper = {};
};

// A rest at zero current, as measured: its duration and its own records (time since the rest
// began, voltage).
struct Rest {
  double duration = 0.0;  // s; 0: no rest
  std::vector<double> times;
  std::vector<double> voltages;
};

// The cycle as the cycler ran it. Without one, an experiment is the specified cycle
// (1.7 V, 0.3 mA, 0.8 V, no rests).
struct Protocol {
  double charge_end_voltage = 1.7;     // V; the hold is at this voltage
  double hold_end_current = 3.0e-4;    // A
  double discharge_end_voltage = 0.8;  // V
  Rest before_charge;
  Rest before_discharge;  // between the hold and the discharge
  Rest after_discharge;
};

// One measured cycle: its conditions and voltages.
struct Experiment {
  std::string directory;             // where it was read; empty when made in code
  double current = 0.0;              // A, charge current
  double charge_interval = 0.0;      // s, output interval of charge and hold
  double discharge_interval = 0.0;   // s
  int outputs = 0;                   // NOUT, 1..records
  std::vector<double> charge;        // measured charge voltage of record i, V
  std::vector<double> discharge;     // measured discharge voltage of record i, V
  std::optional<Protocol> protocol;  // as measured, when the directory holds one
  std::vector<std::string> notices;  // console lines its reading produced (zero padding)
};

struct StartOutcome;

struct IntegratorTolerances {
  double rtol = 1.0e-8;
  double atol = 1.0e-10;
};

struct FitOptions {
  Bounds bounds;
  Vector5 guess = {};
  IntegratorTolerances tolerances;
  int starts = 20;
  int jobs = 0;  // 0: every hardware thread
  std::uint64_t seed = 20240613;
  bool intervals = true;        // profile-likelihood intervals
  std::vector<double> design;   // candidate currents (A); empty: no design
  std::optional<double> noise;  // V, the voltage noise if known; else estimated
  // Further starting points, run after the `starts` ones, each moved into the bounds (a
  // series starts the fit of each cycle from the estimate of the one before as well).
  std::vector<Vector5> extra_starts;
  // The fit's Jacobian from one cycle with forward sensitivities per accepted point, with a
  // start pinned at a bound going on for one round; false: forward differences (five
  // cycles) and one solve per start, the fit as it was before.
  bool sensitivities = true;
  // Threads left without a start compute the Jacobians of the starts still running: the same
  // results, sooner on an idle machine, later on an oversubscribed one.
  bool idle_threads_help = false;
  // A start whose path enters the basin of a minimum an earlier start reached stops there and
  // counts for it (with the sensitivities only); false: every start runs to its end.
  bool stop_in_known_basins = true;
  // The integrator's console messages of a cycle that fails at the guess, as the command line
  // prints them; the exception says which step failed in any case.
  bool integrator_messages = false;

  // Progress, called on the thread that called fit(): `started` once the inputs are checked
  // and every experiment's cycle simulates at the guess, before the first start; then
  // `start_finished` once per start, in the order of the starts, whatever order they finish
  // in. Either may be empty.
  std::function<void()> started;
  std::function<void(int index, const StartOutcome& outcome)> start_finished;
  // Called after `started` when spread points at which the cycle cannot be simulated were
  // replaced: how many, and how many still fail after `tried` points of the sequence.
  std::function<void(int replaced, int failing, int tried)> starts_replaced;
  // Asked between starts and between the iterations of each start, on any of the fit's threads
  // at once (so it must be thread-safe, and quick): once it returns true, no further start
  // begins, the running ones end at their next iteration, and fit() throws FitStopped instead
  // of returning. Empty, or false throughout: the same fit, bit for bit.
  std::function<bool()> stop_requested;
};

// One start of the multi-start fit.
struct StartOutcome {
  Vector5 x0 = {};
  Vector5 x = {};
  double f = 0.0;
  bool converged = false;
  long simulations = 0;
  long sensitivity_simulations = 0;  // cycles with sensitivities among `simulations`
  int iterations = 0;
  std::string stop_reason;
  // The earlier start (0-based) whose minimum's basin this start entered, where it stopped
  // and counts for that minimum; -1: it ran to its end.
  int stopped_in_basin_of = -1;
};

// A distinct minimum: every start that ended there, represented by its best end.
struct Minimum {
  Vector5 x = {};
  double f = 0.0;
  int starts = 0;
  std::array<bool, kParameters> on_lower = {};
  std::array<bool, kParameters> on_upper = {};
};

// Gauss-Newton statistics at the best point: covariance s^2 (J'J)^-1.
struct Statistics {
  bool available = false;  // false: a simulation failed or J'J was singular
  std::string unavailable_reason;
  double sum_of_squares = 0.0;
  double residual_variance = 0.0;  // s^2 = sum of squares / (residuals - 5)
  int rows_used = 0;
  Vector5 standard_error = {};  // in x; NaN where not given
  std::array<Vector5, kParameters> correlation = {};
};

// One held fit of a parameter's profile: the parameter held at x, the other four re-fitted.
struct ProfilePoint {
  double x = 0.0;  // optimizer variable
  double physical = 0.0;
  // (SS - SS_best) / s^2: the interval is where it stays below 3.841459 (chi-square, 95 %)
  double statistic = 0.0;
  int minimum = 0;       // 0-based: the branch's start, 0 the best point, then the other minima
  bool blocked = false;  // the fit met unsimulable points: the statistic bounds it from above
};

// One parameter as reported: value, uncertainty, interval and verdict.
struct ParameterEstimate {
  std::string name;  // "k_a", "k_c", "E0", "D", "R"
  std::string unit;  // of the physical value
  double x = 0.0;    // optimizer variable
  double physical = 0.0;
  std::optional<double> se_x;  // Gauss-Newton; none when unavailable or on a bound
  // The same standard error for the physical value, where se_x is given: for E0 and R in the
  // unit (se_physical, equal to se_x); for k_a, k_c and D, whose x is -ln of the value, as a
  // factor exp(se_x) (se_factor: the value lies within value / factor .. value * factor).
  std::optional<double> se_physical;
  std::optional<double> se_factor;
  std::optional<std::array<double, 2>> interval95_x;  // profile likelihood
  std::optional<std::array<double, 2>> interval95_physical;
  std::array<bool, 2> reaches_bound = {};  // the interval reaches [lower, upper]
  std::string on_bound;                    // "lower", "upper" or empty
  // The profile's points, by minimum and then x, each minimum's own point included; empty
  // without intervals or for a fixed parameter.
  std::vector<ProfilePoint> profile;
  // "determined", "not determined: ...", and so on; "determined" becomes "determined only if
  // the model were right; ..." when the model does not describe the data
  // (FitResult::describes_data), and another minimum within a chi-square difference of 10 whose
  // value of this parameter lies outside its interval is named after it ("; another mode at
  // 8.1, k_a 43 times larger").
  std::string verdict;
};

// What the residuals of one step of one experiment say.
struct StepDiagnostics {
  std::string step;  // "charge", "discharge", or a rest's name
  int records = 0;
  double rmse = 0.0;          // V
  double noise = 0.0;         // V, estimated from the data or given
  double runs_p_value = 1.0;  // of the test for systematic residuals
  std::vector<int> outliers;  // record numbers, 1-based
  bool noise_given = false;   // FitOptions::noise, not estimated
  // The test for systematic residuals: their lag-1 autocorrelation (outliers set to the
  // median); runs_p_value is its one-sided p-value.
  double lag1_correlation = 0.0;
  bool rmse_above_noise = false;  // each of these three is a warning
  bool systematic = false;
  bool gross_misfit = false;  // the RMSE is 10 times the noise (at least 0.1 mV) or more
  // "data", "given", or for a rest "charge and discharge" (the noise of the experiment's
  // quieter step: a rest's few, far-apart records do not give their own).
  std::string noise_source = "data";
  // The tests that too few records left out, each with the records it needs.
  std::vector<std::string> skipped;
};

struct ExperimentFit {
  std::string directory;
  double current = 0.0;
  int records = 0;
  int outputs = 0;              // NOUT
  double rmse_charge = 0.0;     // V
  double rmse_discharge = 0.0;  // V
  int rest_records = 0;         // of its protocol's rests, compared after charge and discharge
  double rmse_rests = 0.0;      // V, over those; 0 without
  bool far_above_others = false;
  std::vector<StepDiagnostics> steps;
};

struct Warning {
  std::string code;  // stable, e.g. "guess_moved", "far_above_others"
  std::string message;
};

struct DesignCandidate {
  double current = 0.0;
  double charge_interval = 0.0;
  double discharge_interval = 0.0;
  int records = 0;
  bool simulated = false;
  std::string reason;     // why it cannot be run, when not simulated
  bool singular = false;  // J'J with it could not be inverted; the precision below is NaN
  Vector5 standard_error = {};
  double largest_correlation = 0.0;
  std::array<int, 2> correlated_pair = {0, 1};
  bool best = false;
};

struct Design {
  std::string method = "local, linearised";
  int reference_experiment = 1;   // 1-based: the candidates copy its records and NOUT
  int worst_determined = 0;       // 0-based parameter index
  bool present_singular = false;  // J'J of the present experiments could not be inverted
  Vector5 present_standard_error = {};
  double present_largest_correlation = 0.0;
  std::array<int, 2> present_correlated_pair = {0, 1};
  std::vector<DesignCandidate> candidates;
};

struct FitResult {
  // The answer: the lowest criterion reached at a point whose whole cycle simulated.
  Vector5 x = {};
  double f = 0.0;
  int best_start = 0;            // 0-based
  bool converged = false;        // exit status 0 means this
  std::string outside_bounds;    // the parameters of x outside the bounds; then not converged
  bool continued = false;        // the best start was continued past its iteration limit
  int continued_iterations = 0;  // the further iterations it took
  // What moved the answer past the best start: "" (nothing), "swapped rates" (the start from
  // the best point with x1 and x2 exchanged ended lower) or "profile" (a profile's held fit
  // reached lower, and the fit continued from there).
  std::string moved_by;
  std::optional<StartOutcome> swapped_start;  // from the best start's end, x1 and x2 exchanged
  std::string stop_reason;
  double rmse_charge = 0.0;     // V, over all experiments
  double rmse_discharge = 0.0;  // V

  std::vector<ParameterEstimate> parameters;  // five
  Statistics statistics;
  std::vector<std::string> weak_directions;  // sentences
  std::vector<Minimum> minima;
  // Ends of converged starts that a bound holds at a criterion the data reject against the
  // best (least_squares::take_rejected_bound_ends), grouped as the minima are.
  std::vector<Minimum> bound_ends;
  std::vector<StartOutcome> starts;
  int starts_replaced = 0;
  std::vector<ExperimentFit> experiments;
  std::vector<Warning> warnings;  // every warning the console shows
  // Whether the model describes the data to their noise: false when any step of any experiment
  // has an RMSE above its noise, systematic residuals or outliers, or an experiment fits far
  // worse than the others; `describes_data_codes` are the codes of the warnings that decided
  // it, each once, in the order of `warnings` (empty when true). Misfits under the cycler's
  // voltage resolution (0.1 mV: noise-free data fitted to the integrator's accuracy) count as
  // none.
  bool describes_data = true;
  std::vector<std::string> describes_data_codes;
  // Some step's RMSE is at least 10 times its noise (or 0.1 mV, if that is more): the estimate
  // is no answer (swapped columns, a decimal comma, another cell); the command line then ends
  // with exit status 3, its result files written. Implies !describes_data.
  bool gross_misfit = false;
  std::optional<Design> design;

  std::uint64_t seed = 0;
  int jobs = 0;  // threads the starts were shared among: options.jobs, or the hardware's for 0
  std::string finished_at;  // UTC, "YYYY-MM-DDThh:mm:ssZ": names the run in its files
  long simulations = 0;
  double seconds = 0.0;
  double cpu_seconds = 0.0;
};

// Reads one experiment directory ("Voltage data.txt", "Experimental conditions.txt" and the
// protocol file when there is one), checked as the command line checks it; its `notices` are
// the console lines the command line prints for it (zero padding). Throws std::invalid_argument
// whose what() is the report cellfit prints after "Fatal input error: " for that directory
// (a missing directory or file, a value it cannot work with, naming the file and the value).
Experiment read_experiment(const std::filesystem::path& directory);

// The multi-start least-squares fit of the experiments, jointly: one parameter vector, the
// criterion the total sum of squares over (residuals - 5). The starts are the guess and
// options.starts - 1 points of a Latin hypercube from options.seed, shared among options.jobs
// threads; the result does not depend on the threads. A guess outside its bounds starts from
// the nearer bound (warning "guess_moved"). Prints nothing unless options ask for the
// integrator's messages; progress comes through options.started and options.start_finished.
// Throws std::invalid_argument, before any start, for input it cannot work with (an option or
// an experiment that the command line's reading would refuse, naming it and the value) and
// when a cycle cannot be simulated at the guess (with cellfit's report of that), and
// FitStopped when options.stop_requested asked it to stop.
FitResult fit(const std::vector<Experiment>& experiments, const FitOptions& options);

// What fit() throws when FitOptions::stop_requested asked it to stop: nothing of the fit is kept.
struct FitStopped : std::runtime_error {
  FitStopped() : std::runtime_error("the fit was stopped") {}
};

// What the fit says of the point x, in the words it says it of its own answer, by the same
// code: the criterion and RMSE, the Gauss-Newton statistics with the parameters on a bound
// held, the profile-likelihood intervals and verdicts (with options.intervals), the weak
// directions, every experiment's fit and misfit diagnostics with their warnings, and the design
// (with options.design). For a point found otherwise (the estimate of the specified run): no
// start is run, so `starts` and `minima` stay empty, `stop_reason` is "the point was given",
// and `converged` means only that x lies in the bounds and its cycle simulates. A profile that
// reaches lower than x adds the warning "lower_point". Uses the bounds, tolerances, jobs,
// intervals, design and noise of `options`, not its guess, starts or seed. Throws
// std::invalid_argument for input fit() refuses, and when a cycle cannot be simulated at x,
// naming the experiment, the step and the integrator's code.
FitResult assess(const std::vector<Experiment>& experiments, const Vector5& x,
                 const FitOptions& options);

}  // namespace cellfit
