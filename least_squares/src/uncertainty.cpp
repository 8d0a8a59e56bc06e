#include "cellfit/least_squares/uncertainty.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "cellfit/least_squares/work_ahead.hpp"

namespace cellfit::least_squares {
namespace {

constexpr const char* kNames[kParameterCount] = {"k_a", "k_c", "E0", "D", "R"};
// E0 is in volts (the Nernst factor of the model, 0.025679 V, is RT/F at 298.15 K) and R in
// ohms (currents in amperes, voltages in volts). The model's constants fix the units of the
// rate constants and the diffusion coefficient, which are not named: they are given as the
// model's units.
constexpr const char* kUnits[kParameterCount] = {"model unit", "model unit", "V", "model unit",
                                                 "ohm"};

bool logarithmic(int j) {
  return j == 0 || j == 1 || j == 3;
}

bool same_point(const Problem& problem, const Point& a, const Point& b) {
  for (int k = 0; k < kParameterCount; ++k) {
    const auto at = static_cast<std::size_t>(k);
    if (std::fabs(a[at] - b[at]) > 1.0e-3 * (problem.upper[k] - problem.lower[k])) return false;
  }
  return true;
}

// `best` with x1 and x2 exchanged, each moved into its bounds.
Point swapped_point(const Problem& problem, const Point& best) {
  Point start = best;
  start[0] = std::clamp(best[1], problem.lower[0], problem.upper[0]);
  start[1] = std::clamp(best[0], problem.lower[1], problem.upper[1]);
  return start;
}

}  // namespace

double physical_value(int j, double x) {
  return logarithmic(j) ? std::exp(-x) : x;
}

std::vector<ProfileStart> profile_starts(const Problem& problem, const Point& best, double best_f,
                                         const std::vector<Minimum>& within) {
  const int dof = problem.residual_count() - kParameterCount;
  std::vector<ProfileStart> starts = {{best, best_f * dof}};
  for (const Minimum& m : within) {
    if (!same_point(problem, m.x, best)) starts.push_back({m.x, m.f * dof});
  }
  return starts;
}

Uncertainty assess_uncertainty(const Problem& problem, const Point& best, double best_f,
                               const std::vector<Minimum>& minima, bool intervals, int jobs,
                               WorkAhead* ahead) {
  Uncertainty u;
  const int dof = problem.residual_count() - kParameterCount;
  u.gauss_newton = ahead ? ahead->gauss_newton(best) : gauss_newton_at(problem, best);
  u.simulations = kParameterCount + 1;
  for (int m : minima_within_threshold(minima, best_f, dof))
    u.within.push_back(minima[static_cast<std::size_t>(m)]);

  const estimation::FitStatistics& s = u.gauss_newton.statistics;
  if (intervals) {
    const std::vector<ProfileStart> starts = profile_starts(problem, best, best_f, u.within);
    u.profiles = profile_intervals(problem.lower, problem.upper, starts, dof, s.standard_error,
                                   ahead ? ahead->held_fitter() : held_fitter(problem), jobs, {},
                                   ahead ? ahead->branch_walker() : BranchWalker{});
    u.intervals = true;
    u.simulations += u.profiles.simulations;
  }
  const auto verdicts = parameter_verdicts(problem, best, u.within,
                                           u.intervals ? &u.profiles : nullptr, s.standard_error);
  u.weak_directions = weak_directions(s, verdicts, u.gauss_newton.unavailable_reason);

  for (int j = 0; j < kParameterCount; ++j) {
    const auto at = static_cast<std::size_t>(j);
    ParameterRow& row = u.parameters[at];
    row.name = kNames[j];
    row.unit = kUnits[j];
    row.x = best[at];
    row.physical = physical_value(j, best[at]);
    row.verdict = verdicts[at];
    if (!problem.fixed(j)) {
      const int bound = on_bound(problem, best, j);
      if (bound < 0) row.on_bound = "lower";
      if (bound > 0) row.on_bound = "upper";
    }
    if (u.gauss_newton.available && std::isfinite(s.standard_error[j]) && row.on_bound.empty())
      row.se_x = s.standard_error[j];
    if (u.intervals) {
      const ProfileInterval& in = u.profiles.intervals[at];
      row.interval95_x = std::array<double, 2>{in.lower, in.upper};
      const double a = physical_value(j, in.lower);
      const double b = physical_value(j, in.upper);
      row.interval95_physical = std::array<double, 2>{std::fmin(a, b), std::fmax(a, b)};
      row.reaches_bound = in.reaches_bound;
      row.profile = u.profiles.samples[at];
    }
  }
  return u;
}

std::optional<StartResult> swapped_rates_start(const Problem& problem, const Point& best,
                                               const SolverOptions& options) {
  if (problem.fixed(0) || problem.fixed(1)) return std::nullopt;
  if (std::fabs(best[0] - best[1]) <=
      1.0e-3 * std::fmax(problem.upper[0] - problem.lower[0], problem.upper[1] - problem.lower[1]))
    return std::nullopt;
  return solve_start(problem, swapped_point(problem, best), options);
}

std::optional<StartResult> swapped_end(const Problem& problem, const StartResult& best,
                                       const SolverOptions& options) {
  std::optional<StartResult> swapped = swapped_rates_start(problem, best.x, options);
  if (swapped && !swapped->converged && swapped->f < best.f &&
      swapped->f < estimation::kPenaltyCriterion)
    swapped = continue_start(problem, *swapped, options);
  return swapped;
}

Assessment assess_best(const Problem& problem, const std::vector<StartResult>& results,
                       const StartResult& best, bool intervals, int jobs,
                       const SolverOptions& options, WorkAhead* ahead) {
  Assessment a;
  a.best = best;
  a.swapped_from = swapped_point(problem, best.x);
  const auto lower_and_usable = [&](const StartResult& r) {
    return r.f < a.best.f && r.f < estimation::kPenaltyCriterion;
  };
  // Criteria that differ by less than this are the same answer for any measurement: 1e-12 V^2
  // is an RMSE of 1 uV, a hundredth of a cycler's resolution. At the floor of a noise-free
  // fit other ends differ from the best by rounding alone; moving there would cost a second
  // pass of the profiles, and could trade a converged answer for one whose stop tests cannot
  // fire in the rounding noise.
  constexpr double kCriterionResolution = 1.0e-12;
  // A lower end becomes the answer, converged or not (its state is reported as it is), as
  // the lowest start does.
  const auto replaces = [&](const StartResult& r) {
    return lower_and_usable(r) && a.best.f - r.f > kCriterionResolution;
  };

  // The swapped-rates start runs beside the profiles of the best point, on a thread of the
  // `jobs`: the profiles do not depend on it unless it ends lower or adds a minimum within
  // the threshold, and only then are they taken again. Either way the result is the same.
  std::exception_ptr failure;
  const auto swap = [&] {
    try {
      a.swapped = ahead ? ahead->swapped(best) : swapped_end(problem, best, options);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  // The standard errors of a point are asked for again each time the minima are grouped
  // anew (after the swapped start, after a profile's move), mostly at the same ends: each is
  // computed once (six cycles).
  std::vector<std::pair<Point, Point>> known;
  const StandardErrorsAt standard_errors = [&](const Point& x) {
    for (const auto& [at, se] : known) {
      if (at == x) return se;
    }
    known.emplace_back(x, ahead ? ahead->standard_errors(x) : standard_errors_at(problem, x));
    return known.back().second;
  };
  // With the swapped end known, whether the uncertainty is assessed a second time is known
  // before the first assessment ends: at the swapped end if it replaces the best, at the best
  // with every minimum if one more lies within the threshold.
  const int dof = problem.residual_count() - kParameterCount;
  const auto second_pass = [&](const std::optional<StartResult>& swapped,
                               const StandardErrorsAt& errors) -> std::optional<ProfilePass> {
    if (!swapped) return std::nullopt;
    const std::vector<Minimum> first_minima = distinct_minima(problem, results, errors);
    std::vector<StartResult> with_swapped = results;
    with_swapped.push_back(*swapped);
    std::vector<Minimum> all_minima = distinct_minima(problem, with_swapped, errors);
    if (replaces(*swapped)) return ProfilePass{swapped->x, swapped->f, std::move(all_minima)};
    if (minima_within_threshold(all_minima, best.f, dof).size() !=
        minima_within_threshold(first_minima, best.f, dof).size())
      return ProfilePass{best.x, best.f, std::move(all_minima)};
    return std::nullopt;
  };

  Uncertainty first;
  // A swapped start done ahead needs no thread of its own, and the branches of a second
  // assessment then share the threads with those of the first (the second takes them from
  // there when it comes).
  const bool swapped_known = ahead != nullptr && ahead->swapped_known(best);
  if (swapped_known && intervals && jobs > 1) {
    const std::optional<StartResult> swapped = ahead->swapped(best);
    if (const std::optional<ProfilePass> second = second_pass(swapped, standard_errors)) {
      const std::vector<Minimum> first_minima = distinct_minima(problem, results, standard_errors);
      ahead->walk_profiles({ProfilePass{best.x, best.f, first_minima}, *second}, jobs);
    }
  }
  // Otherwise the thread of the swapped start, once it has ended, walks the branches of a
  // second assessment until the first ends; the second goes on from the held fits it kept.
  std::atomic<bool> first_done{false};
  const auto swap_then_ahead = [&] {
    swap();
    if (failure || ahead == nullptr || !intervals) return;
    try {
      const StandardErrorsAt shared = [&](const Point& x) { return ahead->standard_errors(x); };
      if (const std::optional<ProfilePass> second = second_pass(a.swapped, shared))
        ahead->walk_profiles({*second}, 1, [&] { return first_done.load(); });
    } catch (...) {
      // Work ahead only: the second assessment meets any failure itself.
    }
  };
  if (jobs > 1 && !swapped_known) {
    // The minima are grouped while the swapped start runs: neither needs the other.
    std::thread beside(swap_then_ahead);
    try {
      const std::vector<Minimum> first_minima = distinct_minima(problem, results, standard_errors);
      first = assess_uncertainty(problem, best.x, best.f, first_minima, intervals, jobs - 1, ahead);
    } catch (...) {
      first_done = true;
      beside.join();
      throw;
    }
    first_done = true;
    beside.join();
  } else {
    swap();
    if (!failure) {
      const std::vector<Minimum> first_minima = distinct_minima(problem, results, standard_errors);
      first = assess_uncertainty(problem, best.x, best.f, first_minima, intervals, jobs, ahead);
    }
  }
  if (failure) std::rethrow_exception(failure);
  a.simulations += first.simulations;

  std::vector<StartResult> ends = results;
  if (a.swapped) {
    a.simulations += a.swapped->simulations;
    ends.push_back(*a.swapped);
  }
  a.minima = distinct_minima(problem, ends, standard_errors);
  if (a.swapped && replaces(*a.swapped)) {
    a.best = *a.swapped;
    a.moved_by = "swapped rates";
    a.uncertainty =
        assess_uncertainty(problem, a.best.x, a.best.f, a.minima, intervals, jobs, ahead);
    a.simulations += a.uncertainty.simulations;
  } else if (minima_within_threshold(a.minima, a.best.f, dof).size() != first.within.size()) {
    a.uncertainty =
        assess_uncertainty(problem, a.best.x, a.best.f, a.minima, intervals, jobs, ahead);
    a.simulations += a.uncertainty.simulations;
  } else {
    a.uncertainty = std::move(first);
  }
  const double lowest_f = a.uncertainty.profiles.lowest_sum_of_squares /
                          static_cast<double>(problem.residual_count() - kParameterCount);
  if (a.uncertainty.intervals && a.uncertainty.profiles.found_lower &&
      a.best.f - lowest_f > kCriterionResolution) {
    SolverOptions warm = options;  // from a profile's point, near its minimum already
    warm.search_relative_tolerance = 0.0;
    StartResult moved = solve_start(problem, a.uncertainty.profiles.lowest, warm);
    if (!moved.converged && lower_and_usable(moved))
      moved = continue_start(problem, moved, options);
    a.simulations += moved.simulations;
    if (replaces(moved)) {
      a.best = moved;
      a.moved_by = "profile";
      ends.push_back(moved);
      a.minima = distinct_minima(problem, ends, standard_errors);
      a.uncertainty =
          assess_uncertainty(problem, a.best.x, a.best.f, a.minima, intervals, jobs, ahead);
      a.simulations += a.uncertainty.simulations;
    }
  }
  return a;
}

}  // namespace cellfit::least_squares
