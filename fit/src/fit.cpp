#include "cellfit/fit.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cellfit/estimation.hpp"
#include "cellfit/least_squares/design.hpp"
#include "cellfit/least_squares/multistart.hpp"
#include "cellfit/least_squares/problem.hpp"
#include "cellfit/least_squares/residual_diagnostics.hpp"
#include "cellfit/least_squares/solver.hpp"
#include "cellfit/least_squares/start_design.hpp"
#include "cellfit/least_squares/uncertainty.hpp"
#include "cellfit/least_squares/work_ahead.hpp"
#include "experiments.hpp"
#include "messages.hpp"

namespace cellfit {
namespace {

namespace ls = least_squares;

static_assert(kParameters == ls::kParameterCount);

using detail::refuse;
using detail::shortest;

// The checks of the command line and of "bounds.txt", "guess.txt" and "daeinput.txt", for
// options made in code.
void check_options(const FitOptions& o) {
  if (o.starts < 1) {
    refuse("the number of starts is " + std::to_string(o.starts) + "; it must be at least 1");
  }
  if (o.jobs < 0) {
    refuse("the number of jobs is " + std::to_string(o.jobs) +
           "; it must be 0 (every hardware thread) or more");
  }
  for (int j = 0; j < kParameters; ++j) {
    const auto at = static_cast<std::size_t>(j);
    const double lower = o.bounds.lower[at];
    const double upper = o.bounds.upper[at];
    const std::string parameter = " of parameter " + std::to_string(j + 1);
    // The steps of the Jacobian and of the statistics are fractions of the interval, so the
    // interval must be a finite number.
    if (!std::isfinite(lower) || !std::isfinite(upper)) {
      refuse("bounds: the bounds " + shortest(lower) + " and " + shortest(upper) + parameter +
             " must be finite numbers");
    }
    if (lower > upper) {
      refuse("bounds: the lower bound " + shortest(lower) + parameter +
             " is above its upper bound " + shortest(upper));
    }
    if (!std::isfinite(upper - lower)) {
      refuse("bounds: the interval " + shortest(lower) + " to " + shortest(upper) + parameter +
             " is wider than the largest finite number");
    }
    if (upper - lower > estimation::kMaxBoundWidth) {
      refuse("bounds: the interval " + shortest(lower) + " to " + shortest(upper) + parameter +
             " is wider than " + shortest(estimation::kMaxBoundWidth) +
             ", the widest a fit accepts: the finite-difference steps are fractions of the "
             "interval, and beyond that width they lose the parameter's value");
    }
    if (!std::isfinite(o.guess[at])) {
      refuse("guess: the guess " + shortest(o.guess[at]) + parameter + " is not a finite number");
    }
    for (const Vector5& extra : o.extra_starts) {
      if (!std::isfinite(extra[at])) {
        refuse("extra start: the value " + shortest(extra[at]) + parameter +
               " is not a finite number");
      }
    }
  }
  detail::check_tolerances(o.tolerances);
  for (const double current : o.design) {
    if (!std::isfinite(current) || current == 0.0) {
      refuse("the candidate current " + shortest(current) +
             " must be a finite number other than 0");
    }
  }
  if (o.noise && !(std::isfinite(*o.noise) && *o.noise > 0.0)) {
    refuse("the noise is " + shortest(*o.noise) + " V; it must be finite and positive");
  }
}

// What the best point is: its residuals and the RMSE of charge and discharge over every
// experiment.
struct BestPoint {
  std::vector<double> residuals;
  double rmse_charge = 0.0;
  double rmse_discharge = 0.0;
  long simulations = 0;
};

BestPoint analyse(const ls::Problem& problem, const ls::Point& x) {
  BestPoint best;
  ls::ResidualModel model(problem);
  best.residuals.assign(static_cast<std::size_t>(model.residual_count()), std::nan(""));
  if (model.residuals(x.data(), best.residuals.data())) {
    double charge = 0.0;
    double discharge = 0.0;
    int records = 0;
    const double* r = best.residuals.data();
    for (const auto& e : problem.experiments) {
      for (int i = 0; i < e.ndata; ++i) {
        charge += r[i] * r[i];
        discharge += r[e.ndata + i] * r[e.ndata + i];
      }
      records += e.ndata;
      r += estimation::residual_count(e);
    }
    best.rmse_charge = std::sqrt(charge / records);
    best.rmse_discharge = std::sqrt(discharge / records);
  }
  best.simulations = model.simulations();
  return best;
}

Vector5 vector_of(const double* values) {
  Vector5 v;
  std::copy(values, values + kParameters, v.begin());
  return v;
}

StartOutcome outcome_of(const ls::Point& start, const ls::StartResult& r) {
  StartOutcome s;
  s.x0 = start;
  s.x = r.x;
  s.f = r.f;
  s.converged = r.converged;
  s.simulations = r.simulations;
  s.sensitivity_simulations = r.sensitivity_simulations;
  s.iterations = r.iterations;
  s.stop_reason = r.stop_reason;
  return s;
}

Statistics statistics_of(const ls::GaussNewton& gauss_newton) {
  const estimation::FitStatistics& s = gauss_newton.statistics;
  Statistics out;
  out.available = gauss_newton.available;
  out.unavailable_reason = gauss_newton.unavailable_reason;
  out.sum_of_squares = s.sum_of_squares;
  out.residual_variance = s.residual_variance;
  out.rows_used = s.rows_used;
  out.standard_error = vector_of(s.standard_error);
  for (int a = 0; a < kParameters; ++a) {
    out.correlation[static_cast<std::size_t>(a)] = vector_of(s.correlation[a]);
  }
  return out;
}

// The statistics with the parameters that a bound holds taken as fixed: a parameter on a bound
// is not free to move, so the others' uncertainty is that of the conditional distribution,
// covariance C_ff - C_fb C_bb^-1 C_bf (free f, bound b), which is never larger than the
// marginal one. The entries of the bound parameters become NaN. Unchanged when none is bound.
void fix_bound_parameters(const std::array<bool, kParameters>& bound, Statistics& s) {
  if (!s.available) return;
  std::vector<int> b;
  std::vector<int> f;
  for (int j = 0; j < kParameters; ++j) (bound[static_cast<std::size_t>(j)] ? b : f).push_back(j);
  if (b.empty()) return;
  double c[kParameters][kParameters];
  for (std::size_t i = 0; i < kParameters; ++i) {
    for (std::size_t j = 0; j < kParameters; ++j) {
      c[i][j] = s.standard_error[i] * s.standard_error[j] * s.correlation[i][j];
    }
  }
  // Sweep the bound rows and columns out of the covariance, one pivot at a time (the sweep
  // operator): what remains in the free block is the conditional covariance.
  for (const int k : b) {
    const double pivot = c[k][k];
    if (!(pivot > 0.0)) continue;
    for (int i = 0; i < kParameters; ++i) {
      for (int j = 0; j < kParameters; ++j) {
        if (i != k && j != k) c[i][j] -= c[i][k] * c[k][j] / pivot;
      }
    }
    for (int i = 0; i < kParameters; ++i) c[i][k] = c[k][i] = 0.0;
  }
  const double nan = std::nan("");
  for (int i = 0; i < kParameters; ++i) {
    const auto at = static_cast<std::size_t>(i);
    s.standard_error[at] = bound[at] ? nan : std::sqrt(std::max(0.0, c[i][i]));
  }
  for (int i = 0; i < kParameters; ++i) {
    for (int j = 0; j < kParameters; ++j) {
      const auto a = static_cast<std::size_t>(i);
      const auto z = static_cast<std::size_t>(j);
      s.correlation[a][z] =
          bound[a] || bound[z]
              ? nan
              : (i == j ? 1.0 : c[i][j] / (s.standard_error[a] * s.standard_error[z]));
    }
  }
}

// The parameters as the uncertainty assessed them: value, Gauss-Newton standard error (none
// when unavailable, on a bound or fixed), interval and verdict.
std::vector<ParameterEstimate> parameters_of(const ls::Uncertainty& uncertainty) {
  std::vector<ParameterEstimate> parameters;
  for (const ls::ParameterRow& row : uncertainty.parameters) {
    ParameterEstimate p;
    p.name = row.name;
    p.unit = row.unit;
    p.x = row.x;
    p.physical = row.physical;
    p.se_x = row.se_x;
    p.interval95_x = row.interval95_x;
    p.interval95_physical = row.interval95_physical;
    p.reaches_bound = row.reaches_bound;
    p.on_bound = row.on_bound;
    p.verdict = ls::verdict_text(row.verdict);
    parameters.push_back(p);
  }
  return parameters;
}

Minimum minimum_of(const ls::Minimum& m) {
  Minimum out;
  out.x = m.x;
  out.f = m.f;
  out.starts = m.starts;
  out.on_lower = m.on_lower;
  out.on_upper = m.on_upper;
  return out;
}

// The distinct minima and, apart, the ends that bounds hold at a criterion the data reject.
void minima_of(const ls::Problem& problem, std::vector<ls::Minimum> minima, FitResult& result) {
  const std::vector<ls::Minimum> held =
      ls::take_rejected_bound_ends(minima, problem.residual_count());
  for (const ls::Minimum& m : minima) result.minima.push_back(minimum_of(m));
  for (const ls::Minimum& m : held) result.bound_ends.push_back(minimum_of(m));
}

// Of several experiments that look far worse than the others, the one whose absence lets the
// rest fit best. A shared parameter vector spreads one bad experiment's misfit over the
// others, and the compromise can leave a good experiment as far off as the bad one; refitted
// without the bad one (one start, from the joint estimate), the others fit to their noise,
// without a good one they do not.
int worst_left_out(const ls::Problem& problem, const ls::Point& x,
                   const std::vector<int>& candidates, std::optional<double> noise) {
  int chosen = candidates.front();
  double lowest = std::numeric_limits<double>::infinity();
  for (const int c : candidates) {
    ls::Problem rest = problem;
    rest.experiments.erase(rest.experiments.begin() + c);
    ls::SolverOptions warm;  // from the joint estimate, near the refit's minimum
    warm.search_relative_tolerance = 0.0;
    const ls::StartResult refit = ls::solve_start(rest, x, warm);
    ls::ResidualModel model(rest);
    std::vector<double> r(static_cast<std::size_t>(model.residual_count()));
    if (!model.residuals(refit.x.data(), r.data())) continue;
    const std::vector<ls::StepFindings> findings = ls::diagnose_problem(rest, r.data(), noise);
    double worst = 0.0;
    for (int e = 0; e < static_cast<int>(rest.experiments.size()); ++e) {
      worst = std::max(worst, ls::misfit_beyond_noise(findings, e));
    }
    if (worst < lowest) {
      lowest = worst;
      chosen = c;
    }
  }
  return chosen;
}

// The misfit diagnostics of every step, and their warnings.
void diagnose(const ls::Problem& problem, const std::vector<ls::StepFindings>& findings,
              FitResult& result) {
  for (const ls::StepFindings& f : findings) {
    StepDiagnostics d;
    d.step = f.step;
    d.records = f.findings.records;
    d.rmse = f.findings.rmse;
    d.noise = f.findings.noise;
    d.noise_given = f.findings.noise_given;
    d.runs_p_value = f.findings.systematic_p_value;
    d.lag1_correlation = f.findings.lag1_correlation;
    d.outliers = f.findings.outliers;
    d.rmse_above_noise = f.findings.rmse_above_noise;
    d.systematic = f.findings.systematic;
    d.gross_misfit = f.findings.gross_misfit;
    d.noise_source = f.findings.noise_source;
    d.skipped = f.findings.skipped;
    result.experiments[static_cast<std::size_t>(f.experiment)].steps.push_back(d);
  }
  for (ls::DiagnosticWarning& w : ls::problem_diagnostic_warnings(problem, findings)) {
    result.warnings.push_back({std::move(w.code), std::move(w.message)});
  }
}

// The warnings that say the model does not describe the data: a step's misfit (in
// diagnostic_warnings) and an experiment far worse than the others.
bool is_misfit_code(const std::string& code) {
  return code == "gross_misfit" || code == "rmse_above_noise" || code == "systematic_residuals" ||
         code == "outliers" || code == "far_above_others";
}

// Whether the model describes the data, decided by the misfit warnings among result.warnings
// (each code once, in their order), and a gross misfit by any step's.
void decide_describes_data(FitResult& result) {
  for (const Warning& w : result.warnings) {
    if (!is_misfit_code(w.code)) continue;
    result.describes_data = false;
    auto& codes = result.describes_data_codes;
    if (std::find(codes.begin(), codes.end(), w.code) == codes.end()) codes.push_back(w.code);
  }
  for (const ExperimentFit& e : result.experiments) {
    for (const StepDiagnostics& d : e.steps)
      result.gross_misfit = result.gross_misfit || d.gross_misfit;
  }
}

// The verdicts in words: another mode within the named level after any verdict, and a
// "determined" that holds only within the model when the model does not describe the data.
void word_verdicts(const ls::Problem& problem, const ls::Assessment& assessment,
                   FitResult& result) {
  const ls::Uncertainty& u = assessment.uncertainty;
  const int dof = problem.residual_count() - kParameters;
  const std::array<std::string, kParameters> notes = ls::other_mode_notes(
      problem, assessment.best.x, assessment.best.f, dof, assessment.minima,
      u.intervals ? &u.profiles : nullptr, u.gauss_newton.statistics.standard_error);
  for (int j = 0; j < kParameters; ++j) {
    const auto at = static_cast<std::size_t>(j);
    ParameterEstimate& p = result.parameters[at];
    if (u.parameters[at].verdict == ls::Verdict::determined && !result.describes_data) {
      p.verdict = "determined only if the model were right; it does not describe these data";
    }
    if (!notes[at].empty()) p.verdict += "; " + notes[at];
  }
  if (!result.describes_data) {
    result.weak_directions.push_back(
        "The model does not describe these data (see the warnings): every interval and "
        "standard error above holds only if the model were right.");
  }
}

DesignCandidate candidate_of(const ls::DesignCandidate& c, int records) {
  DesignCandidate out;
  out.current = c.current;
  out.charge_interval = c.charge_interval;
  out.discharge_interval = c.discharge_interval;
  out.records = records;
  out.simulated = c.simulated;
  if (!c.simulated) out.reason = c.reason;
  out.singular = c.joint.singular;
  out.standard_error = vector_of(c.joint.standard_error);
  out.largest_correlation = c.joint.largest_correlation;
  out.correlated_pair = {c.joint.pair[0], c.joint.pair[1]};
  return out;
}

Design design_of(const ls::Problem& problem, const ls::Design& design) {
  Design out;
  out.reference_experiment = 1;
  out.worst_determined = design.worst;
  out.present_singular = design.present.singular;
  out.present_standard_error = vector_of(design.present.standard_error);
  out.present_largest_correlation = design.present.largest_correlation;
  out.present_correlated_pair = {design.present.pair[0], design.present.pair[1]};
  const int records = problem.experiments.front().ndata;
  for (std::size_t c = 0; c < design.candidates.size(); ++c) {
    out.candidates.push_back(candidate_of(design.candidates[c], records));
    out.candidates.back().best = static_cast<int>(c) == design.best;
  }
  return out;
}

std::string format(const char* layout, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, layout, value);
  return buffer;
}

}  // namespace

FitResult fit(const std::vector<Experiment>& experiments, const FitOptions& options) {
  const auto wall_start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  check_options(options);
  if (experiments.empty()) refuse("there is no experiment to fit");

  FitResult result;
  ls::Problem problem;
  problem.settings = {cellmodel::kDifferentialCount, cellmodel::kAlgebraicCount,
                      options.tolerances.rtol, options.tolerances.atol};
  for (int j = 0; j < kParameters; ++j) {
    const auto at = static_cast<std::size_t>(j);
    problem.lower[j] = options.bounds.lower[at];
    problem.upper[j] = options.bounds.upper[at];
    problem.guess[j] = options.guess[at];
  }
  for (std::size_t e = 0; e < experiments.size(); ++e) {
    problem.experiments.push_back(
        detail::to_estimation_experiment(experiments[e], static_cast<int>(e + 1)));
  }
  for (std::string& line :
       estimation::clip_guess_to_bounds(kParameters, problem.guess, problem.lower, problem.upper)) {
    result.warnings.push_back({"guess_moved", std::move(line)});
  }
  if (std::string line = cellmodel::tolerance_warning(problem.settings); !line.empty()) {
    result.warnings.push_back({"tolerance", std::move(line)});
  }
  try {
    ls::check_guess(problem, options.integrator_messages);
  } catch (const estimation::RunError& error) {
    throw std::invalid_argument(error.what());
  }
  if (options.started) options.started();

  const int jobs = options.jobs > 0
                       ? options.jobs
                       : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const ls::StartSet start_set =
      ls::simulable_start_points(problem, options.starts, options.seed, jobs);
  std::vector<ls::Point> starts = start_set.points;
  for (const Vector5& extra : options.extra_starts) {
    ls::Point start = extra;
    for (int j = 0; j < kParameters; ++j) {
      const auto at = static_cast<std::size_t>(j);
      start[at] = std::clamp(start[at], problem.lower[j], problem.upper[j]);
    }
    starts.push_back(start);
  }
  result.starts_replaced = start_set.replaced;
  if (start_set.replaced > 0 && options.starts_replaced) {
    options.starts_replaced(start_set.replaced, start_set.failing,
                            ls::kReplacementFactor * options.starts);
  }
  ls::SolverOptions solver;
  solver.idle_threads_help = options.idle_threads_help;
  if (!options.sensitivities) {
    // The fit as it was: forward differences, one solve per start, the solver's own search
    // along projected steps.
    solver.jacobian = least_squares::JacobianMethod::forward_differences;
    solver.bound_rounds = 0;
    solver.max_line_search_iterations = 20;
    solver.search_relative_tolerance = 0.0;
  }
  // Threads left without a start begin the work after the starts, from the best start so far.
  ls::WorkAhead ahead(problem, solver, options.intervals);
  std::vector<ls::StartResult> results = ls::run_starts(
      problem, starts, jobs, solver,
      [&](int index, const ls::StartResult& r) {
        if (options.start_finished) {
          options.start_finished(index, outcome_of(starts[static_cast<std::size_t>(index)], r));
        }
      },
      [&](const ls::FinishedStarts& now) { return ahead.work(now); });

  // The answer is the lowest criterion reached; a start that holds it without having
  // converged is taken on from where it stopped.
  const int best_index = ls::best_start(results);
  ls::StartResult& best = results[static_cast<std::size_t>(best_index)];
  if (!best.converged && best.f < estimation::kPenaltyCriterion) {
    const int before = best.iterations;
    best = ahead.continued(best);
    result.continued = true;
    result.continued_iterations = best.iterations - before;
  }
  // The swapped-rates start, the standard errors, the intervals and the verdicts; the
  // swapped start or a profile may still find a lower point, which then is the answer.
  const ls::Assessment assessment =
      ls::assess_best(problem, results, best, options.intervals, jobs, solver, &ahead);
  const ls::StartResult& answer = assessment.best;
  const BestPoint analysis = analyse(problem, answer.x);

  result.x = answer.x;
  result.f = answer.f;
  result.best_start = best_index;
  // A start converges only at a point whose cycle was simulated; the penalty criterion is
  // checked once more here, so that it can never read as a solution.
  // Nor can a point outside the bounds.
  result.outside_bounds = estimation::describe_point_outside_bounds(kParameters, answer.x.data(),
                                                                    problem.lower, problem.upper);
  result.converged =
      answer.converged && answer.f < estimation::kPenaltyCriterion && result.outside_bounds.empty();
  result.stop_reason = answer.stop_reason;
  result.moved_by = assessment.moved_by;
  if (assessment.swapped) {
    result.swapped_start = outcome_of(assessment.swapped_from, *assessment.swapped);
  }
  result.rmse_charge = analysis.rmse_charge;
  result.rmse_discharge = analysis.rmse_discharge;
  result.statistics = statistics_of(assessment.uncertainty.gauss_newton);
  std::array<bool, kParameters> held = {};
  for (int j = 0; j < kParameters; ++j) {
    held[static_cast<std::size_t>(j)] = ls::on_bound(problem, result.x, j) != 0;
  }
  fix_bound_parameters(held, result.statistics);
  result.parameters = parameters_of(assessment.uncertainty);
  for (int j = 0; j < kParameters; ++j) {
    ParameterEstimate& p = result.parameters[static_cast<std::size_t>(j)];
    const int bound = ls::on_bound(problem, result.x, j);
    if (bound != 0 && !problem.fixed(j)) p.on_bound = bound < 0 ? "lower" : "upper";
    // On a bound the estimate is not where the criterion is flat, so the linearisation says
    // nothing of its uncertainty; the others' errors are those with it held.
    const double se = result.statistics.standard_error[static_cast<std::size_t>(j)];
    p.se_x.reset();
    p.se_physical.reset();
    p.se_factor.reset();
    if (result.statistics.available && p.on_bound.empty() && !problem.fixed(j) &&
        std::isfinite(se)) {
      p.se_x = se;
      // x1, x2 and x4 are -ln of the value: one standard error in x is a factor on the value.
      if (j == 0 || j == 1 || j == 3) {
        p.se_factor = std::exp(se);
      } else {
        p.se_physical = se;
      }
    }
    if (p.on_bound.empty()) continue;
    const double value = p.on_bound == "lower" ? problem.lower[j] : problem.upper[j];
    result.warnings.push_back(
        {"on_bound", "Warning: x" + std::to_string(j + 1) + " (" + p.name + ") is on its " +
                         p.on_bound + " bound " + shortest(value) +
                         ": the bound, not the data, sets it, and it has no standard error; a "
                         "bound too tight, data that do not determine it, or data the model "
                         "does not describe?"});
  }
  result.weak_directions = assessment.uncertainty.weak_directions;
  minima_of(problem, assessment.minima, result);
  for (std::size_t i = 0; i < results.size(); ++i) {
    result.starts.push_back(outcome_of(starts[i], results[i]));
  }

  std::vector<double> rmse;
  for (std::size_t e = 0; e < problem.experiments.size(); ++e) {
    const auto& experiment = problem.experiments[e];
    const ls::ExperimentFit fit =
        ls::experiment_fit(problem, static_cast<int>(e), analysis.residuals.data());
    ExperimentFit out;
    out.directory = experiment.directory;
    out.current = experiment.conditions.current;
    out.records = experiment.ndata;
    out.outputs = experiment.conditions.nout;
    out.rmse_charge = fit.rmse_charge;
    out.rmse_discharge = fit.rmse_discharge;
    out.rest_records = fit.rest_records;
    out.rmse_rests = fit.rmse_rests;
    result.experiments.push_back(out);
    rmse.push_back(fit.rmse);
  }
  const std::vector<ls::StepFindings> findings =
      ls::diagnose_problem(problem, analysis.residuals.data(), options.noise);
  const std::vector<int> far_rmse = ls::far_above_others(rmse);
  const std::vector<int> far_misfit = ls::misfit_far_above_others(findings, rmse);
  std::vector<double> misfit;
  for (std::size_t e = 0; e < rmse.size(); ++e) {
    misfit.push_back(ls::misfit_beyond_noise(findings, static_cast<int>(e)));
  }
  std::vector<int> far;
  for (int e = 0; e < static_cast<int>(rmse.size()); ++e) {
    if (std::find(far_rmse.begin(), far_rmse.end(), e) != far_rmse.end() ||
        std::find(far_misfit.begin(), far_misfit.end(), e) != far_misfit.end()) {
      far.push_back(e);
    }
  }
  if (far.size() > 1) far = {worst_left_out(problem, answer.x, far, options.noise)};
  for (const int e : far) {
    const bool by_rmse = std::find(far_rmse.begin(), far_rmse.end(), e) != far_rmse.end();
    const auto at = static_cast<std::size_t>(e);
    result.experiments[at].far_above_others = true;
    std::string message =
        "Warning: experiment " + std::to_string(e + 1) + " (" + result.experiments[at].directory +
        format(") fits far worse than the others: RMSE %.4g mV", 1000.0 * rmse[at]) +
        format(", the median of the others %.4g mV", 1000.0 * ls::median_of_others(rmse, e));
    if (!by_rmse) {
      message +=
          format("; its misfit beyond the noise %.4g mV", 1000.0 * misfit[at]) +
          format(", the median of the others %.4g mV", 1000.0 * ls::median_of_others(misfit, e));
    }
    result.warnings.push_back(
        {"far_above_others", message + "; a bad file, another cell or another temperature?"});
  }
  diagnose(problem, findings, result);
  decide_describes_data(result);
  word_verdicts(problem, assessment, result);
  if (!options.design.empty()) {
    result.design = design_of(problem, ls::design_experiments(problem, answer.x, options.design));
  }

  result.seed = options.seed;
  {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    result.finished_at = stamp;
  }
  result.jobs = jobs;
  result.simulations = analysis.simulations + start_set.simulations + assessment.simulations;
  for (const auto& r : results) result.simulations += r.simulations;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  result.cpu_seconds =
      static_cast<double>(std::clock() - cpu_start) / static_cast<double>(CLOCKS_PER_SEC);
  return result;
}

}  // namespace cellfit
