// The third phase of a fit, and all of cellfit::assess: what the fit says of one point.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cellfit/estimation.hpp"
#include "cellfit/least_squares/design.hpp"
#include "cellfit/least_squares/residual_diagnostics.hpp"
#include "fit_phases.hpp"
#include "messages.hpp"

namespace cellfit::detail {
namespace {

namespace ls = least_squares;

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
    for (const ls::ProfileSample& at : row.profile) {
      const int j = static_cast<int>(parameters.size());
      p.profile.push_back(
          ProfilePoint{at.x, ls::physical_value(j, at.x), at.statistic, at.start, at.blocked});
    }
    p.verdict = ls::verdict_text(row.verdict);
    parameters.push_back(p);
  }
  return parameters;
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

// The fit's statistics as the design's precision of the present experiments: the same
// standard errors, and the largest correlation among the free parameters.
ls::Precision present_precision(const Statistics& s) {
  ls::Precision p;
  p.singular = !s.available;
  p.largest_correlation = s.available ? 0.0 : std::nan("");
  for (int a = 0; a < kParameters; ++a) {
    const auto i = static_cast<std::size_t>(a);
    p.standard_error[a] = s.available ? s.standard_error[i] : std::nan("");
    for (int b = a + 1; b < kParameters && s.available; ++b) {
      const double r = s.correlation[i][static_cast<std::size_t>(b)];
      if (std::isfinite(r) && std::fabs(r) > std::fabs(p.largest_correlation)) {
        p.largest_correlation = r;
        p.pair[0] = a;
        p.pair[1] = b;
      }
    }
  }
  return p;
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

// The point itself: x and F, whether it is a solution, the RMSE, the statistics with the
// parameters on a bound held, and the parameters as the uncertainty assessed them.
void add_point(const ls::Problem& problem, const ls::StartResult& answer,
               const ls::Uncertainty& uncertainty, const BestPoint& analysis, FitResult& result) {
  result.x = answer.x;
  result.f = answer.f;
  // A start converges only at a point whose cycle was simulated; the penalty criterion is
  // checked once more here, so that it can never read as a solution.
  // Nor can a point outside the bounds.
  result.outside_bounds = estimation::describe_point_outside_bounds(kParameters, answer.x.data(),
                                                                    problem.lower, problem.upper);
  result.converged =
      answer.converged && answer.f < estimation::kPenaltyCriterion && result.outside_bounds.empty();
  result.stop_reason = answer.stop_reason;
  result.rmse_charge = analysis.rmse_charge;
  result.rmse_discharge = analysis.rmse_discharge;
  result.statistics = statistics_of(uncertainty.gauss_newton);
  std::array<bool, kParameters> held = {};
  for (int j = 0; j < kParameters; ++j) {
    held[static_cast<std::size_t>(j)] = ls::on_bound(problem, result.x, j) != 0;
  }
  fix_bound_parameters(held, result.statistics);
  result.parameters = parameters_of(uncertainty);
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
  result.weak_directions = uncertainty.weak_directions;
}

// Every experiment's fit at x, the one that fits far worse than the others, and the misfit
// diagnostics of every step, with their warnings.
void add_experiments(const ls::Problem& problem, const FitOptions& options, const ls::Point& x,
                     const BestPoint& analysis, FitResult& result) {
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
  if (far.size() > 1) far = {worst_left_out(problem, x, far, options.noise)};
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
}

// The warnings that say the model does not describe the data: a step's misfit (in
// diagnostic_warnings) and an experiment far worse than the others.
bool is_misfit_code(const std::string& code) {
  return code == "gross_misfit" || code == "rmse_above_noise" || code == "systematic_residuals" ||
         code == "outliers" || code == "far_above_others";
}

// Whether the model describes the data, decided by the misfit warnings among result.warnings
// (each code once, in their order), and a gross misfit by any step's; then a "determined"
// holds only within the model, and the verdicts and weak directions say so.
void decide_describes_data(const ls::Uncertainty& uncertainty, FitResult& result) {
  for (const Warning& w : result.warnings) {
    if (!is_misfit_code(w.code)) continue;
    result.describes_data = false;
    auto& codes = result.describes_data_codes;
    if (std::find(codes.begin(), codes.end(), w.code) == codes.end()) codes.push_back(w.code);
  }
  for (const ExperimentFit& e : result.experiments) {
    for (const StepDiagnostics& d : e.steps) {
      result.gross_misfit = result.gross_misfit || d.gross_misfit;
    }
  }
  if (result.describes_data) return;
  for (std::size_t j = 0; j < result.parameters.size(); ++j) {
    if (uncertainty.parameters[j].verdict == ls::Verdict::determined) {
      result.parameters[j].verdict =
          "determined only if the model were right; it does not describe these data";
    }
  }
  result.weak_directions.push_back(
      "The model does not describe these data (see the warnings): every interval and standard "
      "error above holds only if the model were right.");
}

}  // namespace

void assess_point(const FitProblem& fit_problem, const FitOptions& options,
                  const ls::StartResult& answer, const ls::Uncertainty& uncertainty,
                  FitResult& result) {
  const ls::Problem& problem = fit_problem.problem;
  const BestPoint analysis = analyse(problem, answer.x);
  add_point(problem, answer, uncertainty, analysis, result);
  add_experiments(problem, options, answer.x, analysis, result);
  decide_describes_data(uncertainty, result);
  if (!options.design.empty()) {
    std::array<bool, kParameters> held = {};
    for (int j = 0; j < kParameters; ++j) {
      held[static_cast<std::size_t>(j)] = ls::on_bound(problem, answer.x, j) != 0;
    }
    result.design =
        design_of(problem, ls::design_experiments(problem, answer.x, options.design,
                                                  present_precision(result.statistics),
                                                  result.statistics.residual_variance, held));
  }
  result.simulations += analysis.simulations;
}

}  // namespace cellfit::detail

namespace cellfit {
namespace {

namespace ls = least_squares;

// Throws std::invalid_argument when the cycle of an experiment cannot be simulated at x,
// naming the experiment (when there are several), the step and the integrator's code.
void check_point(const ls::Problem& problem, const ls::Point& x) {
  std::vector<double> r;
  for (const auto& experiment : problem.experiments) {
    estimation::CycleEvaluator evaluator(problem.settings, experiment);
    evaluator.set_console_messages(false);
    r.resize(static_cast<std::size_t>(evaluator.residual_count()));
    if (evaluator.residuals(x.data(), r.data())) continue;
    const bool unnamed = experiment.directory == "." || experiment.directory.empty();
    std::string report = "the cycle" +
                         (unnamed ? std::string() : " of experiment " + experiment.directory) +
                         " cannot be simulated at the estimate: ";
    detail::refuse(report + ls::step_failure_text(evaluator.last_failure()));
  }
}

}  // namespace

FitResult assess(const std::vector<Experiment>& experiments, const Vector5& x,
                 const FitOptions& options) {
  FitOptions at_x = options;
  at_x.guess = x;
  at_x.extra_starts.clear();
  const detail::FitProblem problem = detail::fit_problem(experiments, at_x);
  check_point(problem.problem, x);

  FitResult result;
  // A point outside the bounds is said so by outside_bounds; nothing was moved.
  for (const Warning& w : problem.warnings) {
    if (w.code != "guess_moved") result.warnings.push_back(w);
  }
  ls::ResidualModel model(problem.problem);
  std::vector<double> r(static_cast<std::size_t>(model.residual_count()));
  model.residuals(x.data(), r.data());
  ls::StartResult point;
  point.x = x;
  point.f = ls::criterion_of(problem.problem, r.data());
  point.converged = true;
  point.stop_reason = "the point was given";
  const ls::Uncertainty uncertainty =
      ls::assess_uncertainty(problem.problem, x, point.f, {}, options.intervals, problem.jobs);
  detail::assess_point(problem, at_x, point, uncertainty, result);
  // As the fit moves on from a profile's lower point: by more than 1e-12 in the criterion, an
  // RMSE of 1 uV; below that the two are the same answer.
  const double lowest_f = uncertainty.profiles.lowest_sum_of_squares /
                          static_cast<double>(problem.problem.residual_count() - kParameters);
  if (uncertainty.intervals && uncertainty.profiles.found_lower && point.f - lowest_f > 1.0e-12) {
    result.warnings.push_back(
        {"lower_point",
         "Warning: a profile reached a lower criterion than the point's: it is "
         "not the minimum of this criterion, and a fit would move on from it"});
  }
  result.seed = options.seed;
  result.jobs = problem.jobs;
  result.finished_at = detail::utc_time_stamp();
  result.simulations += model.simulations() + uncertainty.simulations;
  return result;
}

}  // namespace cellfit
