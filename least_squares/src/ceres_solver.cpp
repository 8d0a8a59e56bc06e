// The one file that sees Ceres: the residual model as a Ceres cost function with its
// Jacobian (from a cycle with forward sensitivities, or by forward differences), and one
// bounded Levenberg-Marquardt solve per start.
#include <ceres/ceres.h>
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include "cellfit/least_squares/jacobian_helpers.hpp"
#include "cellfit/least_squares/solver.hpp"

namespace cellfit::least_squares {
namespace {

constexpr double kPenalty = 1.0e13;       // criterion reported when no point could be evaluated
constexpr double kInitialRadius = 1.0e4;  // the solver's default trust region to begin with

// Ceres's own log lines (warnings and its informational messages) stay off the console.
void quiet_logging() {
  static std::once_flag once;
  std::call_once(once, [] { FLAGS_minloglevel = google::GLOG_FATAL; });
}

class CycleCost final : public ceres::CostFunction {
 public:
  CycleCost(const Problem& problem, const SolverOptions& options)
      : problem_(problem),
        sensitivities_(options.jacobian == JacobianMethod::sensitivities &&
                       sensitivities_apply(problem)),
        helpers_(sensitivities_ ? options.helpers : nullptr),
        model_(problem, sensitivities_) {
    const double relative_step = options.jacobian_step;
    set_num_residuals(model_.residual_count());
    mutable_parameter_block_sizes()->push_back(kParameterCount);
    const auto n = static_cast<std::size_t>(model_.residual_count());
    cached_residuals_.resize(n);
    moved_residuals_.resize(n);
    cached_jacobian_.resize(n * kParameterCount);
    scratch_residuals_.resize(n);
    scratch_jacobian_.resize(n * kParameterCount);
    if (helpers_ != nullptr) {
      request_.residuals.resize(n);
      request_.jacobian.resize(n * kParameterCount);
    }
    for (int j = 0; j < kParameterCount; ++j)
      step_[j] = relative_step * (problem.upper[j] - problem.lower[j]);
  }

  ~CycleCost() override {
    if (helpers_ != nullptr) helpers_->abandon(request_);
  }
  CycleCost(const CycleCost&) = delete;
  CycleCost& operator=(const CycleCost&) = delete;

  // Counted as if every Jacobian had been computed here: the counts do not depend on where.
  long simulations() const { return model_.simulations() + borrowed_; }
  long sensitivity_simulations() const { return model_.sensitivity_simulations() + borrowed_; }
  long jacobians() const { return jacobians_; }
  // Cycles that could not be simulated, at trial points or in differences.
  long failures() const { return failures_; }

  // The residuals at x, from the last evaluation when it was there; false when the cycle
  // fails.
  bool residuals_at(const double* x, std::vector<double>& r) const {
    if (!evaluate_at(x)) return false;
    r = cached_residuals_;
    return true;
  }

  // g = J^T r at x (the gradient of half the sum of squares); false when the cycle fails.
  bool gradient_at(const double* x, double* g) const {
    const double* parameters[1] = {x};
    double* jacobians[1] = {scratch_jacobian_.data()};
    if (!Evaluate(parameters, scratch_residuals_.data(), jacobians)) return false;
    const int n = model_.residual_count();
    for (int j = 0; j < kParameterCount; ++j) g[j] = 0.0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < kParameterCount; ++j) {
        g[j] += scratch_jacobian_[static_cast<std::size_t>(i * kParameterCount + j)] *
                scratch_residuals_[static_cast<std::size_t>(i)];
      }
    }
    return true;
  }

  // The decrease of the cost (half the sum of squares) that the full Gauss-Newton step from
  // x promises, g^T (J^T J)^-1 g / 2 over the free parameters; false when the cycle fails or
  // J^T J is singular there.
  bool gauss_newton_decrease(const double* x, double& decrease) const {
    double g[kParameterCount] = {};
    if (!gradient_at(x, g)) return false;
    const int n = model_.residual_count();
    int free[kParameterCount] = {};
    int m = 0;
    for (int j = 0; j < kParameterCount; ++j) {
      if (!problem_.fixed(j)) free[m++] = j;
    }
    double a[kParameterCount][kParameterCount + 1] = {};
    for (int p = 0; p < m; ++p) {
      for (int q = 0; q < m; ++q) {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
          const auto row = static_cast<std::size_t>(i * kParameterCount);
          sum += scratch_jacobian_[row + static_cast<std::size_t>(free[p])] *
                 scratch_jacobian_[row + static_cast<std::size_t>(free[q])];
        }
        a[p][q] = sum;
      }
      a[p][m] = g[free[p]];
    }
    // Elimination without row exchanges: J^T J is symmetric and, unless singular, positive
    // definite, so its diagonal pivots stay positive.
    for (int k = 0; k < m; ++k) {
      if (!(a[k][k] > 0.0)) return false;
      for (int i = k + 1; i < m; ++i) {
        const double factor = a[i][k] / a[k][k];
        for (int c = k; c <= m; ++c) a[i][c] -= factor * a[k][c];
      }
    }
    double step[kParameterCount] = {};
    for (int k = m - 1; k >= 0; --k) {
      double sum = a[k][m];
      for (int c = k + 1; c < m; ++c) sum -= a[k][c] * step[c];
      step[k] = sum / a[k][k];
    }
    decrease = 0.0;
    for (int p = 0; p < m; ++p) decrease += 0.5 * g[free[p]] * step[p];
    return std::isfinite(decrease);
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    const double* x = parameters[0];
    const int n = model_.residual_count();
    const bool wanted = jacobians != nullptr && jacobians[0] != nullptr;
    if (!evaluate_at(x, !wanted)) return false;
    if (residuals != nullptr) {
      for (int i = 0; i < n; ++i) residuals[i] = cached_residuals_[static_cast<std::size_t>(i)];
    }
    if (jacobians == nullptr || jacobians[0] == nullptr) return true;

    // Ceres may ask for the Jacobian at one point more than once.
    after_jacobian_ = true;
    if (!jacobian_cached_) {
      ++jacobians_;
      if (!(sensitivities_ && !sensitivities_failed_ &&
            (borrowed_jacobian() || sensitivity_jacobian(x))) &&
          !difference_jacobian(x))
        return false;
      jacobian_cached_ = true;
    }
    for (std::size_t i = 0; i < cached_jacobian_.size(); ++i) jacobians[0][i] = cached_jacobian_[i];
    return true;
  }

 private:
  // Ceres asks for the residuals at a trial point and, once it is accepted, for residuals
  // and Jacobian at the same point again: the first answer is kept for the second. A trial's
  // Jacobian is handed to a free helper before its residuals are simulated here.
  bool evaluate_at(const double* x, bool trial = false) const {
    if (cached_ && same_point(x)) return true;
    cached_ = false;
    jacobian_cached_ = false;
    sensitivities_failed_ = false;
    const bool speculate = trial && sensitivities_ && after_jacobian_;
    after_jacobian_ = false;
    if (speculate && speculative_jacobian(x)) return true;
    if (helpers_ != nullptr && helpers_->release(request_)) {
      if (trial && !speculate) {
        for (int j = 0; j < kParameterCount; ++j) request_.x[j] = x[j];
        helpers_->post(request_);
      }
    }
    if (!model_.residuals(x, cached_residuals_.data())) {
      ++failures_;
      return false;
    }
    for (int j = 0; j < kParameterCount; ++j) cached_x_[j] = x[j];
    cached_ = true;
    return true;
  }

  // The trial after an accepted step is mostly accepted too (85 % of them in the bundled
  // example's starts, against 30 % after a rejected one), and an accepted trial's Jacobian is
  // asked for next. So that trial's cycle is simulated with sensitivities at once: it gives
  // the plain cycle's residuals bit for bit, and an accepted trial then costs one augmented
  // cycle instead of a plain and an augmented one (a rejected one costs the difference, 1.3
  // plain cycles). The solver's path is the same either way. False, with nothing cached, when
  // that cycle failed; the plain cycle then decides.
  bool speculative_jacobian(const double* x) const {
    bool valid = false;
    if (!model_.residuals_and_jacobian(x, cached_residuals_.data(), cached_jacobian_.data(),
                                       valid)) {
      return false;
    }
    for (int j = 0; j < kParameterCount; ++j) cached_x_[j] = x[j];
    cached_ = true;
    if (valid) {
      zero_fixed_columns();
      jacobian_cached_ = true;
    } else {
      sensitivities_failed_ = true;  // the differences give this point's Jacobian
    }
    return true;
  }

  // The Jacobian a helper computed at the cached point, when one did and its sensitivities
  // held; its residuals were those cached, bit for bit, as sensitivity_jacobian's are.
  bool borrowed_jacobian() const {
    if (helpers_ == nullptr || !same_request_point() || !helpers_->collect(request_)) return false;
    borrowed_ += request_.cycles;
    if (!request_.ok || !request_.valid) return false;
    cached_jacobian_ = request_.jacobian;  // the same size: no allocation
    zero_fixed_columns();
    return true;
  }

  bool same_request_point() const {
    for (int j = 0; j < kParameterCount; ++j) {
      if (request_.x[j] != cached_x_[j]) return false;
    }
    return true;
  }

  void zero_fixed_columns() const {
    const int n = model_.residual_count();
    for (int j = 0; j < kParameterCount; ++j) {
      if (!problem_.fixed(j)) continue;
      for (int i = 0; i < n; ++i)
        cached_jacobian_[static_cast<std::size_t>(i * kParameterCount + j)] = 0.0;
    }
  }

  // The Jacobian from one cycle with sensitivities at x, whose residuals are those cached
  // bit for bit; false when its sensitivities failed (the differences take over then).
  bool sensitivity_jacobian(const double* x) const {
    bool valid = false;
    if (!model_.residuals_and_jacobian(x, moved_residuals_.data(), cached_jacobian_.data(),
                                       valid) ||
        !valid) {
      return false;
    }
    zero_fixed_columns();
    return true;
  }

  // Forward differences pointing into the box, so that no simulation runs outside it; the
  // Jacobian is row-major, residual_count() x 5.
  bool difference_jacobian(const double* x) const {
    const int n = model_.residual_count();
    double moved[kParameterCount];
    for (int j = 0; j < kParameterCount; ++j) {
      if (problem_.fixed(j)) {
        for (int i = 0; i < n; ++i)
          cached_jacobian_[static_cast<std::size_t>(i * kParameterCount + j)] = 0.0;
        continue;
      }
      const double h = x[j] + step_[j] <= problem_.upper[j] ? step_[j] : -step_[j];
      for (int k = 0; k < kParameterCount; ++k) moved[k] = x[k];
      moved[j] = x[j] + h;
      const double taken = moved[j] - x[j];  // the step as represented
      if (!model_.residuals(moved, moved_residuals_.data())) {
        ++failures_;
        return false;
      }
      for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        cached_jacobian_[static_cast<std::size_t>(i * kParameterCount + j)] =
            (moved_residuals_[at] - cached_residuals_[at]) / taken;
      }
    }
    return true;
  }

  bool same_point(const double* x) const {
    for (int j = 0; j < kParameterCount; ++j) {
      if (x[j] != cached_x_[j]) return false;
    }
    return true;
  }

  const Problem& problem_;
  const bool sensitivities_;
  JacobianHelpers* const helpers_;
  double step_[kParameterCount] = {};
  // Ceres calls Evaluate through a const object; the simulation and the cache are its state.
  mutable ResidualModel model_;
  mutable std::vector<double> cached_residuals_;
  mutable std::vector<double> moved_residuals_;
  mutable double cached_x_[kParameterCount] = {};
  mutable std::vector<double> cached_jacobian_;
  mutable std::vector<double> scratch_residuals_;
  mutable std::vector<double> scratch_jacobian_;
  mutable bool cached_ = false;
  mutable bool jacobian_cached_ = false;
  mutable bool sensitivities_failed_ = false;  // at the cached point
  mutable bool after_jacobian_ = false;  // the last request was a Jacobian's: a step was accepted
  mutable long jacobians_ = 0;
  mutable long failures_ = 0;
  mutable JacobianRequest request_;  // this start's request to the helpers
  mutable long borrowed_ = 0;        // cycles the helpers simulated for it
};

}  // namespace

namespace {

// Stops a solve whose result is no longer wanted.
class Abandon final : public ceres::IterationCallback {
 public:
  explicit Abandon(const std::function<bool()>& abandoned) : abandoned_(abandoned) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    return abandoned_ && abandoned_() ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
  }

 private:
  const std::function<bool()>& abandoned_;
};

// Hands each iteration of a start, its point and its counts so far, to SolverOptions::watch,
// and stops the solve when the watch says so.
class Watch final : public ceres::IterationCallback {
 public:
  Watch(const SolverOptions& options, const double* x) : options_(options), x_(x) {}

  // The phase that runs next: its cost function, whether it is the search, and the counts of
  // the cost functions of the phases before it.
  void phase(const CycleCost* cost, bool search, const Iterate& before) {
    cost_ = cost;
    search_ = search;
    before_ = before;
  }

  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    if (summary.iteration > 0) {
      ++iterations_;
      if (summary.step_is_successful) ++accepted_;
    }
    Iterate it = before_;
    for (int j = 0; j < kParameterCount; ++j) it.x[static_cast<std::size_t>(j)] = x_[j];
    it.sum_of_squares = 2.0 * summary.cost;
    it.search = search_;
    it.simulations += cost_->simulations();
    it.sensitivity_simulations += cost_->sensitivity_simulations();
    if (search_) it.search_simulations += cost_->simulations();
    it.failed_simulations += cost_->failures();
    it.jacobians += cost_->jacobians();
    it.iterations = iterations_;
    it.accepted = accepted_;
    if (!options_.watch(it)) return ceres::SOLVER_CONTINUE;
    stopped_ = true;
    at_ = it;
    return ceres::SOLVER_ABORT;
  }

  bool stopped() const { return stopped_; }
  const Iterate& at() const { return at_; }

 private:
  const SolverOptions& options_;
  const double* x_;
  const CycleCost* cost_ = nullptr;
  bool search_ = false;
  Iterate before_;
  int iterations_ = 0;
  int accepted_ = 0;
  bool stopped_ = false;
  Iterate at_;
};

// One Levenberg-Marquardt solve from x, the parameters of `held` (and those whose bounds
// coincide) kept where they are, the others inside their bounds.
ceres::Solver::Summary solve_phase(const Problem& problem, CycleCost& cost, double* x,
                                   const bool* held, const SolverOptions& options,
                                   int max_iterations, double initial_radius = kInitialRadius,
                                   Watch* watch = nullptr) {
  // The problem does not own the cost function: its evaluation count is read afterwards.
  ceres::Problem::Options problem_options;
  problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.manifold_ownership = ceres::TAKE_OWNERSHIP;
  ceres::Problem ls(problem_options);
  ls.AddResidualBlock(&cost, nullptr, x);

  std::vector<int> fixed;
  for (int j = 0; j < kParameterCount; ++j) {
    if (problem.fixed(j) || held[j]) {
      fixed.push_back(j);
    } else {
      ls.SetParameterLowerBound(x, j, problem.lower[j]);
      ls.SetParameterUpperBound(x, j, problem.upper[j]);
    }
  }
  if (static_cast<int>(fixed.size()) == kParameterCount) {
    ls.SetParameterBlockConstant(x);
  } else if (!fixed.empty()) {
    ls.SetManifold(x, new ceres::SubsetManifold(kParameterCount, fixed));
  }

  ceres::Solver::Options solver_options;
  solver_options.minimizer_type = ceres::TRUST_REGION;
  solver_options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  solver_options.linear_solver_type = ceres::DENSE_QR;
  solver_options.num_threads = 1;
  solver_options.max_num_iterations = max_iterations;
  solver_options.initial_trust_region_radius = initial_radius;
  solver_options.function_tolerance = options.function_tolerance;
  solver_options.gradient_tolerance = options.gradient_tolerance;
  solver_options.parameter_tolerance = options.parameter_tolerance;
  // With bounds, the minimizer searches along the step projected onto the box. Interpolating
  // that search quadratically needs the residuals at each trial only; the cubic default asks
  // for the Jacobian at every trial, five simulations each, all of them discarded but the
  // last.
  solver_options.line_search_interpolation_type = ceres::QUADRATIC;
  solver_options.max_num_line_search_step_size_iterations = options.max_line_search_iterations;
  solver_options.logging_type = ceres::SILENT;
  solver_options.minimizer_progress_to_stdout = false;

  Abandon abandon(options.abandoned);
  if (options.abandoned) solver_options.callbacks.push_back(&abandon);
  if (watch != nullptr) {
    solver_options.callbacks.push_back(watch);
    solver_options.update_state_every_iteration = true;  // the watch reads the point
  }

  ceres::Solver::Summary summary;
  ceres::Solve(solver_options, &ls, &summary);
  return summary;
}

// The parameters at a bound whose gradient component points out of the box: the ones a
// projected step keeps pinned. False when there is none or the gradient cannot be had.
bool pinned_at_bounds(const Problem& problem, CycleCost& cost, const double* x, bool* pinned) {
  bool at_bound = false;
  for (int j = 0; j < kParameterCount; ++j) {
    at_bound =
        at_bound || (!problem.fixed(j) && (x[j] == problem.lower[j] || x[j] == problem.upper[j]));
  }
  if (!at_bound) return false;  // spares the Jacobian
  double g[kParameterCount] = {};
  if (!cost.gradient_at(x, g)) return false;
  bool any = false;
  for (int j = 0; j < kParameterCount; ++j) {
    pinned[j] = !problem.fixed(j) && ((x[j] == problem.lower[j] && g[j] > 0.0) ||
                                      (x[j] == problem.upper[j] && g[j] < 0.0));
    any = any || pinned[j];
  }
  return any;
}

// Whether a solve that ran out of iterations ended at the floor of the criterion: where the
// cost is the rounding noise of the simulation, no stop test fires. The tolerance tests are
// relative and the noise is not smooth: a step of 1e-9 changes the cost by 1e-19 at a cost of
// 4e-15, hundreds to thousands of times what the quadratic model predicts, some of those
// steps "succeed", so the trust region never collapses and the parameter test never fires.
// The end is taken as converged when all three hold:
// - each of the last kNoiseIterations iterations changed the cost by at least
//   kNoiseRatio times what the model predicted for its step (either sign): the cost seen by
//   the solver at the scale of its steps is noise, not a slope, where that ratio tends to 1;
// - none of them changed it by more than kNoiseShare of the cost: a step that overshoots on a
//   slope can also miss the model by a factor, but then moves the cost by a share of itself;
// - the full Gauss-Newton step promises a decrease no larger than the largest change those
//   iterations saw: the gradient is zero within the noise, and no step could show a decrease.
// On a slope the promised decrease is a good share of the cost itself, so the last test alone
// keeps such a point unconverged.
constexpr int kNoiseIterations = 5;
constexpr double kNoiseRatio = 10.0;
constexpr double kNoiseShare = 1.0e-3;

bool ended_in_rounding_noise(const ceres::Solver::Summary& summary, const CycleCost& cost,
                             const double* x) {
  if (summary.termination_type != ceres::NO_CONVERGENCE) return false;
  const auto& steps = summary.iterations;
  if (static_cast<int>(steps.size()) <= kNoiseIterations) return false;
  const double now = steps.back().cost;
  if (!(now > 0.0)) return false;
  double noise = 0.0;
  for (auto it = steps.end() - kNoiseIterations; it != steps.end(); ++it) {
    const double change = std::fabs(it->cost_change);
    if (!(std::fabs(it->relative_decrease) >= kNoiseRatio) || !(change <= kNoiseShare * now))
      return false;
    noise = std::max(noise, change);
  }
  double promised = 0.0;
  return cost.gauss_newton_decrease(x, promised) && promised <= noise;
}

}  // namespace

namespace {

// The problem with the search's integrator tolerances; false when the problem's own are no
// tighter (or the search is off).
bool search_problem(const Problem& problem, const SolverOptions& options, Problem& search) {
  const double rtol = options.search_relative_tolerance;
  const double atol = options.search_absolute_tolerance;
  if (!(rtol > 0.0) || !(atol > 0.0)) return false;
  const cellmodel::IntegratorSettings& own = problem.settings;
  if (own.relative_tolerance >= rtol && own.absolute_tolerance >= atol) return false;
  search = problem;
  search.settings.relative_tolerance = std::max(own.relative_tolerance, rtol);
  search.settings.absolute_tolerance = std::max(own.absolute_tolerance, atol);
  return true;
}

void count_accepted(const ceres::Solver::Summary& summary, StartResult& result) {
  for (const ceres::IterationSummary& step : summary.iterations) {
    if (step.step_is_successful) ++result.accepted;
  }
}

// A start that reaches a bound with the gradient pushing outward has its Gauss-Newton step
// computed as if that parameter could move: projected onto the box, the others then move
// along a step made for all five, the line search finds little, and the solve stops on the
// bound far from a minimum of the others (7 of 20 starts of the bundled example, with the
// gradient of E0 still at 57 at one of them). So such a start goes on in rounds: the pinned
// parameters held while the others are fitted, then all released again, which lets the
// held ones leave the bound wherever their gradient has turned inward.
struct Descent {
  ceres::Solver::Summary summary;  // of the last solve
  int solve_iterations = 0;        // of the first solve
  int round_iterations = 0;        // of the rounds
};

// One solve from x of at most `solve_budget` iterations, begun with the trust region
// `radius`, then the rounds, which share `round_budget` iterations: a start pinned far from
// any minimum (on the upper bound of the resistance at F = 5e-2, say) would otherwise run on
// for 130 iterations and set the wall time of the whole fit.
Descent descend(const Problem& problem, CycleCost& cost, double* x, const SolverOptions& options,
                int solve_budget, int round_budget, double radius, StartResult& result,
                Watch* watch = nullptr) {
  const bool none[kParameterCount] = {};
  Descent d;
  d.summary = solve_phase(problem, cost, x, none, options, solve_budget, radius, watch);
  d.solve_iterations = std::max(static_cast<int>(d.summary.iterations.size()) - 1, 0);
  count_accepted(d.summary, result);
  int budget = round_budget;
  for (int round = 0; round < options.bound_rounds && d.summary.IsSolutionUsable() && budget > 0 &&
                      !(watch != nullptr && watch->stopped());
       ++round) {
    bool pinned[kParameterCount] = {};
    if (!pinned_at_bounds(problem, cost, x, pinned)) break;
    for (const bool* held : {static_cast<const bool*>(pinned), none}) {
      if (budget <= 0) break;
      d.summary = solve_phase(problem, cost, x, held, options, budget, kInitialRadius, watch);
      const int used = static_cast<int>(d.summary.iterations.size()) - 1;
      d.round_iterations += used;
      budget -= std::max(used, 1);
      count_accepted(d.summary, result);
      if (!d.summary.IsSolutionUsable()) break;
    }
  }
  return d;
}

}  // namespace

StartResult stopped_at(const Iterate& at, int residuals) {
  StartResult result;
  result.x = at.x;
  result.f = at.sum_of_squares / static_cast<double>(residuals - kParameterCount);
  result.converged = false;
  result.simulations = at.simulations;
  result.jacobians = at.jacobians;
  result.sensitivity_simulations = at.sensitivity_simulations;
  result.search_simulations = at.search_simulations;
  result.failed_simulations = at.failed_simulations;
  result.iterations = at.iterations;
  result.accepted = at.accepted;
  result.stop_reason = "Stopped in the basin of a minimum found before.";
  return result;
}

StartResult solve_start(const Problem& problem, const Point& start, const SolverOptions& options) {
  quiet_logging();
  StartResult result;
  result.x = start;
  double* x = result.x.data();
  CycleCost cost(problem, options);
  std::optional<Watch> watch;
  if (options.watch) watch.emplace(options, x);
  Watch* const watching = watch ? &*watch : nullptr;
  const int limit = options.max_iterations;

  // The search at looser tolerances, its rounds included, on the start's thread alone (a
  // helper's model has the problem's tolerances); then the same descent at the problem's
  // tolerances from where it ended, with what is left of each limit, and at least
  // final_iterations of each.
  int solve_budget = limit;
  int round_budget = limit;
  double radius = kInitialRadius;
  int iterations = 0;
  long search_simulations = 0;
  long search_jacobians = 0;
  long search_sensitivity_simulations = 0;
  long search_failures = 0;
  Problem search;
  if (search_problem(problem, options, search)) {
    SolverOptions search_options = options;
    search_options.function_tolerance = options.search_function_tolerance;
    search_options.helpers = nullptr;
    CycleCost search_cost(search, search_options);
    if (watching != nullptr) watching->phase(&search_cost, true, Iterate{});
    const Descent found = descend(search, search_cost, x, search_options, limit, limit,
                                  kInitialRadius, result, watching);
    if (watching != nullptr && watching->stopped())
      return stopped_at(watching->at(), problem.residual_count());
    iterations = found.solve_iterations + found.round_iterations;
    solve_budget = std::max(options.final_iterations, limit - found.solve_iterations);
    round_budget = std::max(options.final_iterations, limit - found.round_iterations);
    // Where the search stopped the Gauss-Newton step is good: the solve goes on with the
    // trust region the search ended with. Begun again at the default radius, its damping
    // held the steps along the flat k_c-R valley of a noise-free fit so short that the
    // gradient test fired at F = 1e-17, with R still 1e-4 from the floor's 1e-7.
    if (!found.summary.iterations.empty())
      radius = std::max(radius, found.summary.iterations.back().trust_region_radius);
    search_simulations = search_cost.simulations();
    search_jacobians = search_cost.jacobians();
    search_sensitivity_simulations = search_cost.sensitivity_simulations();
    search_failures = search_cost.failures();
  }
  if (watching != nullptr) {
    Iterate before;
    before.simulations = search_simulations;
    before.sensitivity_simulations = search_sensitivity_simulations;
    before.search_simulations = search_simulations;
    before.failed_simulations = search_failures;
    before.jacobians = search_jacobians;
    watching->phase(&cost, false, before);
  }
  Descent descent = descend(problem, cost, x, options, std::min(limit, solve_budget),
                            std::min(limit, round_budget), radius, result, watching);
  if (watching != nullptr && watching->stopped())
    return stopped_at(watching->at(), problem.residual_count());
  if (!descent.summary.IsSolutionUsable() && iterations > 0) {
    // The search ended where the problem's own cycle fails: the solve starts over without it.
    result.x = start;
    descent = descend(problem, cost, x, options, limit, limit, kInitialRadius, result, watching);
    if (watching != nullptr && watching->stopped())
      return stopped_at(watching->at(), problem.residual_count());
  }
  iterations += descent.solve_iterations + descent.round_iterations;
  ceres::Solver::Summary& summary = descent.summary;

  // The criterion of the end point is summed as the specified criterion sums it, not taken
  // from Ceres's cost, so that it compares bit for bit with that of the specified run.
  std::vector<double> r;
  const bool evaluated = summary.IsSolutionUsable() && cost.residuals_at(x, r);
  result.f = evaluated ? criterion_of(problem, r.data()) : kPenalty;
  result.converged = evaluated && (summary.termination_type == ceres::CONVERGENCE ||
                                   ended_in_rounding_noise(summary, cost, x));
  if (result.converged && summary.termination_type != ceres::CONVERGENCE)
    summary.message += " The criterion is at its floor: every step is rounding noise.";
  result.simulations = cost.simulations() + search_simulations;
  result.jacobians = cost.jacobians() + search_jacobians;
  result.sensitivity_simulations = cost.sensitivity_simulations() + search_sensitivity_simulations;
  result.search_simulations = search_simulations;
  result.failed_simulations = cost.failures() + search_failures;
  result.iterations = iterations;
  result.stop_reason = summary.message;
  return result;
}

}  // namespace cellfit::least_squares
