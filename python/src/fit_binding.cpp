// cellfit.fit and the FitResult it returns, with its parts.
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "cellfit/fit.hpp"
#include "cellfit/report.hpp"
#include "interruptible.hpp"
#include "pickling.hpp"

namespace py = pybind11;

namespace cellfit::python {
namespace {

// A member holding x1..x5 (or one value per parameter) as a read-only numpy array.
template <class Owner>
void def_vector5(py::class_<Owner>& owner, const char* name, Vector5 Owner::*member,
                 const char* doc) {
  // The pointer to member is captured by value, so the getter stays valid after this function has
  // returned. array_of copies, so a change to the array in Python does not reach the owner. The
  // function returns nothing and cannot stand in a chain of .def calls, which is why the vector
  // members are bound in statements of their own.
  owner.def_property_readonly(
      name, [member](const Owner& o) { return array_of(o.*member); }, doc);
}

// Turns one Experiment or a sequence of them into a vector, so that the rest of the binding knows
// one form only. The experiments are copied out of their Python objects: the fit works on these
// copies while other Python threads run, and a change those threads make to an Experiment does not
// reach it. An empty sequence gives an empty vector, which is passed on as it is.
std::vector<Experiment> experiments_of(py::object value) {
  if (py::isinstance<Experiment>(value)) return {value.cast<Experiment>()};
  std::vector<Experiment> out;
  // A str counts as a sequence for PySequence_Check, so without the first test a directory name
  // given by mistake would be walked character by character and the message would show its first
  // letter only. Sets and generators have no indexing, fail the second test and reach the error at
  // the end.
  if (!py::isinstance<py::str>(value) && PySequence_Check(value.ptr())) {
    for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
      // Testing the type before the cast gives a ValueError that shows the offending item, in
      // place of pybind11's own cast error.
      if (!py::isinstance<Experiment>(item)) {
        throw py::value_error("experiments: expected cellfit.Experiment objects, got " +
                              std::string(py::str(py::repr(item))));
      }
      out.push_back(item.cast<Experiment>());
    }
    return out;
  }
  throw py::value_error("experiments: expected a cellfit.Experiment or a sequence of them, got " +
                        std::string(py::str(py::repr(value))));
}

// Accepts a Python int that fits 64 unsigned bits. Whatever else comes in, be it a float, a
// string, a negative number or one too large, ends at the same ValueError.
std::uint64_t seed_of(py::object value) {
  // bool is a subclass of int in Python, so True would otherwise pass as the seed 1.
  if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
    // On failure this call returns the largest unsigned value, which is also the valid seed 2^64 -
    // 1. Only the Python error indicator tells the two apart, hence the test that follows.
    const unsigned long long seed = PyLong_AsUnsignedLongLong(value.ptr());
    if (!PyErr_Occurred()) return seed;
    // Both -1 and 2^64 leave an OverflowError pending. It must be cleared before Python is called
    // again for str(value) and before the ValueError takes its place.
    PyErr_Clear();
  }
  // The words of the command line's --seed.
  throw py::value_error("the seed is a whole number from 0 to 2^64 - 1, not " +
                        std::string(py::str(value)));
}

// The number of starts, 1 to kMaxStarts as the command line takes it.
int starts_of(py::object value) {
  if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
    // For an int beyond long long, the call below sets `overflow` to 1 or -1 and raises nothing. A
    // number such as 10^30 therefore falls through to the range message, just as 0 or kMaxStarts +
    // 1 does. The cast to int comes after the range test and so cannot cut anything off.
    int overflow = 0;
    const long long starts = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && starts >= 1 && starts <= kMaxStarts) return static_cast<int>(starts);
    // An overflow sets no Python error, so this passes on only some other failure of the
    // conversion, which must not stay pending behind the ValueError below.
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  throw py::value_error("the number of starts is " + std::string(py::str(value)) +
                        "; it must be between 1 and " + std::to_string(kMaxStarts));
}

// Registers the classes a FitResult is made of. bind_fit calls it before it binds FitResult, so
// that pybind11 already knows their Python names when it writes the signatures of the members that
// hold them.
void bind_parts(py::module_& m) {
  py::class_<StartOutcome> start(m, "StartOutcome", "One start of the multi-start fit.");
  def_vector5(start, "x0", &StartOutcome::x0, "where it started");
  def_vector5(start, "x", &StartOutcome::x, "where it ended");
  start.def_readonly("f", &StartOutcome::f)
      .def_readonly("converged", &StartOutcome::converged)
      .def_readonly("simulations", &StartOutcome::simulations)
      .def_readonly("iterations", &StartOutcome::iterations)
      .def_readonly("stop_reason", &StartOutcome::stop_reason)
      .def_property_readonly(
          "stopped_in_basin_of",
          [](const StartOutcome& s) -> std::optional<int> {
            // A negative number means that the start ran to its end. It becomes None because -1 is
            // a valid index in Python: starts[-1] would quietly give the last start.
            if (s.stopped_in_basin_of < 0) return std::nullopt;
            return s.stopped_in_basin_of;
          },
          "the earlier start (0-based) whose minimum's basin this start entered and stopped "
          "in, or None when it ran to its end");
  def_value_type(start);

  py::class_<Minimum> minimum(m, "Minimum",
                              "A distinct minimum: every start that ended there, represented "
                              "by its best end.");
  def_vector5(minimum, "x", &Minimum::x, "");
  minimum.def_readonly("f", &Minimum::f)
      .def_readonly("starts", &Minimum::starts)
      .def_readonly("on_lower", &Minimum::on_lower)
      .def_readonly("on_upper", &Minimum::on_upper);
  def_value_type(minimum);

  py::class_<Statistics> statistics(m, "Statistics",
                                    "Gauss-Newton statistics at the best point: covariance "
                                    "s^2 (J'J)^-1.");
  def_vector5(statistics, "standard_error", &Statistics::standard_error,
              "in x; NaN where not given");
  statistics.def_readonly("available", &Statistics::available)
      .def_property_readonly(
          "unavailable_reason",
          [](const Statistics& s) -> std::optional<std::string> {
            // The library marks "no reason" with an empty string; Python callers get None and can
            // test for it with `is None`.
            if (s.unavailable_reason.empty()) return std::nullopt;
            return s.unavailable_reason;
          },
          "why they are not available, or None")
      .def_readonly("sum_of_squares", &Statistics::sum_of_squares)
      .def_readonly("residual_variance", &Statistics::residual_variance)
      .def_readonly("rows_used", &Statistics::rows_used)
      .def_property_readonly(
          "correlation",
          [](const Statistics& s) {
            // The matrix is handed over as a pointer to its first element, so its rows must lie
            // one after another in memory with kParameters values each. Element (1, 2), counted
            // from 0, is then value 1 * 5 + 2 = 7.
            return array_of(s.correlation[0].data(), s.correlation.size(), kParameters);
          },
          "5 x 5");
  def_value_type(statistics);

  py::class_<ProfilePoint> profile_point(
      m, "ProfilePoint",
      "One held fit of a profile: the parameter held at x, the others re-fitted.");
  profile_point.def_readonly("x", &ProfilePoint::x)
      .def_readonly("physical", &ProfilePoint::physical)
      .def_readonly("statistic", &ProfilePoint::statistic,
                    "(SS - SS_best) / s^2; the interval is where it stays below 3.841459")
      .def_readonly("minimum", &ProfilePoint::minimum,
                    "the branch's start, 0-based: 0 the best point, then the other minima")
      .def_readonly("blocked", &ProfilePoint::blocked,
                    "the fit met unsimulable points: the statistic bounds it from above");
  def_value_type(profile_point);

  py::class_<ParameterEstimate> parameter(m, "ParameterEstimate",
                                          "One parameter as reported: value, uncertainty, "
                                          "interval and verdict.");
  parameter.def_readonly("name", &ParameterEstimate::name)
      .def_readonly("unit", &ParameterEstimate::unit)
      .def_readonly("x", &ParameterEstimate::x)
      .def_readonly("physical", &ParameterEstimate::physical)
      .def_readonly("se_x", &ParameterEstimate::se_x)
      .def_readonly("se_physical", &ParameterEstimate::se_physical,
                    "E0 and R: the standard error in the unit, or None")
      .def_readonly("se_factor", &ParameterEstimate::se_factor,
                    "k_a, k_c and D: the value lies within value / f .. value * f, or None")
      .def_readonly("interval95_x", &ParameterEstimate::interval95_x)
      .def_readonly("interval95_physical", &ParameterEstimate::interval95_physical)
      .def_readonly("reaches_bound", &ParameterEstimate::reaches_bound)
      .def_property_readonly(
          "on_bound",
          [](const ParameterEstimate& p) -> std::optional<std::string> {
            // As with unavailable_reason, the empty string turns into None.
            if (p.on_bound.empty()) return std::nullopt;
            return p.on_bound;
          },
          "'lower' or 'upper' when a bound holds it, else None (the report's null)")
      .def_readonly("profile", &ParameterEstimate::profile,
                    "the profile's points (ProfilePoint), by minimum and then x")
      .def_readonly("verdict", &ParameterEstimate::verdict);
  def_value_type(parameter);

  py::class_<StepDiagnostics> diagnostics(m, "StepDiagnostics",
                                          "What the residuals of one step of one experiment "
                                          "say.");
  diagnostics.def_readonly("step", &StepDiagnostics::step)
      .def_readonly("records", &StepDiagnostics::records)
      .def_readonly("rmse", &StepDiagnostics::rmse)
      .def_readonly("noise", &StepDiagnostics::noise)
      .def_readonly("runs_p_value", &StepDiagnostics::runs_p_value)
      .def_property_readonly(
          "outliers",
          [](const StepDiagnostics& d) {
            // The library numbers outlying records from 1, and Python indexes from 0, so 1 and 7
            // become 0 and 6. The list is built anew at each access and the stored numbers stay as
            // they are; code that reads `outliers` in C++ must still subtract 1 itself.
            std::vector<int> indices;
            for (const int number : d.outliers) indices.push_back(number - 1);
            return indices;
          },
          "the outlying records, 0-based indices into the experiment's charge or discharge "
          "(the report and the console number them from 1)")
      .def_readonly("noise_source", &StepDiagnostics::noise_source)
      .def_readonly("skipped", &StepDiagnostics::skipped);
  def_value_type(diagnostics);

  py::class_<ExperimentFit> experiment(m, "ExperimentFit",
                                       "How the best point fits one experiment.");
  experiment.def_readonly("directory", &ExperimentFit::directory)
      .def_readonly("current", &ExperimentFit::current)
      .def_readonly("records", &ExperimentFit::records)
      .def_readonly("rmse_charge", &ExperimentFit::rmse_charge)
      .def_readonly("rmse_discharge", &ExperimentFit::rmse_discharge)
      .def_readonly("far_above_others", &ExperimentFit::far_above_others)
      .def_readonly("steps", &ExperimentFit::steps);
  def_value_type(experiment);

  py::class_<Warning> warning(m, "Warning", "A warning the console shows.");
  warning.def_readonly("code", &Warning::code).def_readonly("message", &Warning::message);
  def_value_type(warning);

  py::class_<DesignCandidate> candidate(m, "DesignCandidate",
                                        "A candidate next experiment of the design.");
  def_vector5(candidate, "standard_error", &DesignCandidate::standard_error,
              "predicted, in x, of a joint fit including it");
  candidate.def_readonly("current", &DesignCandidate::current)
      .def_readonly("charge_interval", &DesignCandidate::charge_interval)
      .def_readonly("discharge_interval", &DesignCandidate::discharge_interval)
      .def_readonly("records", &DesignCandidate::records)
      .def_readonly("simulated", &DesignCandidate::simulated)
      .def_readonly("reason", &DesignCandidate::reason)
      .def_readonly("largest_correlation", &DesignCandidate::largest_correlation)
      .def_readonly("correlated_pair", &DesignCandidate::correlated_pair)
      .def_readonly("best", &DesignCandidate::best);
  def_value_type(candidate);

  py::class_<Design> design(m, "Design", "Which experiment to run next.");
  def_vector5(design, "present_standard_error", &Design::present_standard_error, "in x");
  // reference_experiment gets the same shift from counting from 1 to counting from 0 as the
  // outliers: a stored 1 is 0 in Python. The members bound with def_readonly are passed on without
  // such a change.
  design.def_readonly("method", &Design::method)
      .def_property_readonly(
          "reference_experiment", [](const Design& d) { return d.reference_experiment - 1; },
          "0-based: the candidates copy its records and NOUT")
      .def_readonly("worst_determined", &Design::worst_determined)
      .def_readonly("present_largest_correlation", &Design::present_largest_correlation)
      .def_readonly("present_correlated_pair", &Design::present_correlated_pair)
      .def_readonly("candidates", &Design::candidates);
  def_value_type(design);
}

}  // namespace

// Turns the Python arguments into plain C++ values, after which the options no longer depend on
// the Python objects. It calls into Python, so it has to run while the interpreter lock is held,
// before the fit is started. The arguments are converted in the order of the lines below, and the
// first bad one raises; with both a bad guess and a bad seed, the message is about the guess.
FitOptions fit_options(py::object bounds, py::object guess, py::object starts,
                       std::optional<int> jobs, py::object seed, double rtol, double atol,
                       bool intervals, py::object design, std::optional<double> noise) {
  FitOptions options;
  options.bounds = five_pairs(bounds, "bounds");
  options.guess = five_numbers(guess, "guess");
  options.starts = starts_of(starts);
  // None becomes 0, so the library cannot tell a missing `jobs` from an explicit 0.
  options.jobs = jobs.value_or(0);
  options.seed = seed_of(seed);
  // The values are matched by position and both are doubles, so exchanging them would compile
  // without a word: rtol comes first.
  options.tolerances = {rtol, atol};
  options.intervals = intervals;
  // With None the member keeps the default of FitOptions; numbers() would refuse None, as it is no
  // sequence.
  if (!design.is_none()) options.design = numbers(design, "design");
  options.noise = noise;
  return options;
}

void bind_fit(py::module_& m) {
  bind_parts(m);

  py::class_<FitResult> result(m, "FitResult",
                               "The result of a fit. to_dict() gives it in the layout of "
                               "\"Estimation report.json\".");
  def_vector5(result, "x", &FitResult::x,
              "the best point: x1 = -ln k_a, x2 = -ln k_c, x3 = E0 / V, x4 = -ln D, x5 = R / ohm");
  // best_start already counts from 0 in the library, so it is bound directly, without the shift
  // that outliers and reference_experiment need.
  result.def_readonly("f", &FitResult::f, "the criterion at x")
      .def_readonly("best_start", &FitResult::best_start, "0-based")
      .def_readonly("converged", &FitResult::converged)
      .def_readonly("continued", &FitResult::continued)
      .def_readonly("moved_by", &FitResult::moved_by,
                    "what moved the answer past the best start: '', 'swapped rates' or "
                    "'profile'")
      .def_readonly("swapped_start", &FitResult::swapped_start,
                    "the start from the best start's end with x1 and x2 exchanged, or None")
      .def_readonly("stop_reason", &FitResult::stop_reason)
      .def_readonly("rmse_charge", &FitResult::rmse_charge, "V, over all experiments")
      .def_readonly("rmse_discharge", &FitResult::rmse_discharge, "V")
      .def_readonly("parameters", &FitResult::parameters)
      .def_readonly("statistics", &FitResult::statistics)
      .def_readonly("weak_directions", &FitResult::weak_directions)
      .def_readonly("minima", &FitResult::minima)
      .def_readonly("starts", &FitResult::starts)
      .def_readonly("starts_replaced", &FitResult::starts_replaced)
      .def_readonly("experiments", &FitResult::experiments)
      .def_readonly("warnings", &FitResult::warnings)
      .def_readonly("describes_data", &FitResult::describes_data,
                    "False when a misfit warning says the model does not describe the data: "
                    "the intervals then hold only if the model were right")
      .def_readonly("describes_data_codes", &FitResult::describes_data_codes,
                    "the codes of the warnings that decided describes_data")
      .def_readonly("gross_misfit", &FitResult::gross_misfit,
                    "some step's RMSE is 10 times its noise or more: the estimate is no answer")
      .def_readonly("design", &FitResult::design)
      .def_readonly("seed", &FitResult::seed)
      .def_readonly("simulations", &FitResult::simulations)
      .def_readonly("seconds", &FitResult::seconds)
      .def_readonly("cpu_seconds", &FitResult::cpu_seconds)
      .def(
          "to_dict",
          [](const FitResult& r) {
            // The dictionary is made by writing the report as JSON text and parsing that with
            // Python's json module. Its layout thus follows json_report without a second list of
            // the members here. It also keeps the report's numbering: outliers count from 1 in the
            // dictionary and from 0 in StepDiagnostics.outliers. Each call writes and parses the
            // text again and returns a new object.
            return py::module_::import("json").attr("loads")(json_report(r));
          },
          "The result as \"Estimation report.json\" holds it.");
  def_value_type(result);

  // The keyword defaults below are read from a default FitOptions, so a change of a default in the
  // library reaches Python without an edit here. py::arg converts them to Python objects while
  // m.def runs, so it does no harm that this object ends with the function.
  const FitOptions defaults;
  m.def(
      "fit",
      [](py::object experiments, py::object bounds, py::object guess, py::object starts,
         std::optional<int> jobs, py::object seed, double rtol, double atol, bool intervals,
         py::object design, std::optional<double> noise) {
        // All conversion from Python happens here and in fit_options, before the fit gives other
        // Python threads their turn, because it needs the interpreter. Bad arguments therefore
        // raise before any start runs, and a fault in the experiments is reported before one in
        // the options.
        const std::vector<Experiment> all = experiments_of(experiments);
        FitOptions options =
            fit_options(bounds, guess, starts, jobs, seed, rtol, atol, intervals, design, noise);
        // The flag joins the two sides of the call: run_interruptibly receives it to ask for a
        // stop, and the fit polls it through stop_requested. The callback holds a reference to
        // this local variable, so the options must not be used after this function has returned.
        std::atomic<bool> stop{false};
        // Relaxed order is enough, since the flag only says "stop" and no other data is handed
        // over through it. The load itself must be atomic because the fit may ask from several
        // threads.
        options.stop_requested = [&stop] { return stop.load(std::memory_order_relaxed); };
        // Declared outside the lambda, which hands its result back by assigning to it. If
        // run_interruptibly throws, the return below is not reached and Python sees the exception,
        // not an empty result.
        FitResult answer;
        // The starts run on threads of their own; other Python threads run meanwhile, and
        // Ctrl-C stops the fit.
        run_interruptibly(stop, [&] { answer = fit(all, options); });
        return answer;
      },
      py::arg("experiments"), py::arg("bounds"), py::arg("guess"),
      py::arg("starts") = defaults.starts, py::arg("jobs") = py::none(),
      py::arg("seed") = defaults.seed, py::arg("rtol") = defaults.tolerances.rtol,
      py::arg("atol") = defaults.tolerances.atol, py::arg("intervals") = defaults.intervals,
      py::arg("design") = py::none(), py::arg("noise") = py::none(),
      "The fit itself; cellfit.fit gives it the bundled bounds and guess where none are "
      "given.");
}

}  // namespace cellfit::python
