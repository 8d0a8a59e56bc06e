#include "cellfit/least_squares/multistart.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "cellfit/least_squares/jacobian_helpers.hpp"

namespace cellfit::least_squares {

bool basin_at(const Problem& problem, int start, const Point& x, Basin& basin, long& simulations) {
  ResidualModel model(problem, true);
  const auto n = static_cast<std::size_t>(model.residual_count());
  std::vector<double> r(n);
  std::vector<double> jacobian(n * kParameterCount);
  bool valid = false;
  const bool ok = model.residuals_and_jacobian(x.data(), r.data(), jacobian.data(), valid);
  simulations += model.simulations();
  if (!ok || !valid) return false;
  basin.start = start;
  basin.x = x;
  basin.sum_of_squares = 0.0;
  for (double v : r) basin.sum_of_squares += v * v;
  basin.variance =
      basin.sum_of_squares / static_cast<double>(model.residual_count() - kParameterCount);
  for (int a = 0; a < kParameterCount; ++a) {
    for (int b = 0; b < kParameterCount; ++b) {
      double sum = 0.0;
      if (!problem.fixed(a) && !problem.fixed(b)) {
        for (std::size_t i = 0; i < n; ++i)
          sum += jacobian[i * kParameterCount + static_cast<std::size_t>(a)] *
                 jacobian[i * kParameterCount + static_cast<std::size_t>(b)];
      }
      basin.curvature[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] = sum;
    }
  }
  return std::isfinite(basin.sum_of_squares);
}

bool in_known_basin(const Basin& basin, const Point& x, double ss) {
  if (!(ss >= basin.sum_of_squares)) return false;
  double d[kParameterCount];
  for (std::size_t j = 0; j < kParameterCount; ++j) d[j] = x[j] - basin.x[j];
  double rise = 0.0;
  for (std::size_t a = 0; a < kParameterCount; ++a) {
    for (std::size_t b = 0; b < kParameterCount; ++b) rise += d[a] * basin.curvature[a][b] * d[b];
  }
  if (!(rise <= kBasinReach * basin.variance)) return false;
  return std::fabs((ss - basin.sum_of_squares) - rise) <= kBasinAgreement * rise + basin.variance;
}

namespace {

// The first point of a start's path in the basin of a known minimum, and whose; -1 when none.
std::pair<int, int> first_in_basin(const std::vector<Iterate>& path,
                                   const std::vector<Basin>& basins) {
  for (std::size_t k = 0; k < path.size(); ++k) {
    for (const Basin& b : basins) {
      if (in_known_basin(b, path[k].x, path[k].sum_of_squares))
        return {static_cast<int>(k), b.start};
    }
  }
  return {-1, -1};
}

}  // namespace

std::vector<StartResult> run_starts(const Problem& problem, const std::vector<Point>& starts,
                                    int jobs, const SolverOptions& options,
                                    const StartFinished& finished, const IdleWork& idle) {
  const std::size_t count = starts.size();
  std::vector<StartResult> results(count);
  std::vector<bool> done(count, false);
  std::vector<bool> settled(count, false);  // its result final, taken at its first basin point
  std::size_t finished_count = 0;           // of settled starts

  // The basins of the settled starts, in the order of the starts, appended on the calling
  // thread only; the first `known` are complete, and a start reads those of earlier starts.
  const bool basins_wanted = options.stop_in_known_basins &&
                             options.jacobian == JacobianMethod::sensitivities &&
                             sensitivities_apply(problem);
  std::vector<Basin> basins;
  basins.reserve(count);
  std::atomic<std::size_t> known{0};
  std::vector<std::vector<Iterate>> paths(count);
  std::exception_ptr error;
  std::atomic<std::size_t> next{0};
  std::mutex lock;                  // guards done, finished_count and error
  std::condition_variable changed;  // a start has finished or failed
  const auto threads = static_cast<std::size_t>(std::max(1, jobs));
  const std::size_t running = std::min(threads, count);

  // A worker with no start left helps those still running with their Jacobians, in a model
  // of its own; alone, a worker has nobody to help.
  const bool help = options.idle_threads_help && running > 1 &&
                    options.jacobian == JacobianMethod::sensitivities &&
                    sensitivities_apply(problem);
  JacobianHelpers helpers(running);
  SolverOptions solver = options;
  if (help) solver.helpers = &helpers;
  solver.stop_in_known_basins = false;
  const auto serve = [&] {
    if (!help) return;
    ResidualModel model(problem, true);
    helpers.serve(model);
  };

  // A finished start's result is written once, under the lock, before it counts as done; it
  // is only read after that.
  const FinishedStarts now = [&] {
    std::vector<const StartResult*> so_far(count, nullptr);
    const std::lock_guard<std::mutex> hold(lock);
    for (std::size_t i = 0; i < count; ++i) {
      if (settled[i]) so_far[i] = &results[i];
    }
    return so_far;
  };
  const auto idle_work = [&] {
    for (;;) {
      std::unique_lock<std::mutex> hold(lock);
      const std::size_t seen = finished_count;
      if (seen == count || error) return;
      hold.unlock();
      bool worked = false;
      try {
        worked = idle(now);
      } catch (...) {
        worked = false;
      }
      if (worked) continue;
      hold.lock();
      changed.wait(hold, [&] { return finished_count != seen || error; });
    }
  };

  // Each worker takes the next start, solves it alone and hands the result over; a start's
  // result depends on its point only, never on which thread ran it or when.
  const auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) {
        if (help || !idle) {
          serve();
        } else {
          idle_work();
        }
        return;
      }
      StartResult result;
      std::exception_ptr failure;
      SolverOptions own = solver;
      if (basins_wanted) {
        // Every point is kept; the start stops at one in the basin of an earlier start's
        // minimum known by now.
        std::vector<Iterate>& path = paths[i];
        path.reserve(2 * static_cast<std::size_t>(options.max_iterations) + 16);
        own.watch = [&path, &basins, &known, i](const Iterate& at) {
          path.push_back(at);
          const std::size_t now_known = known.load(std::memory_order_acquire);
          for (std::size_t b = 0; b < now_known; ++b) {
            if (static_cast<std::size_t>(basins[b].start) < i &&
                in_known_basin(basins[b], at.x, at.sum_of_squares))
              return true;
          }
          return false;
        };
      }
      try {
        // Once the run is abandoned, what a further start would find is not wanted: it is
        // not begun, and its empty result means nothing either.
        if (!(solver.abandoned && solver.abandoned()))
          result = solve_start(problem, starts[i], own);
      } catch (...) {
        failure = std::current_exception();
        next.store(count);  // no further start begins
      }
      const std::lock_guard<std::mutex> hold(lock);
      results[i] = std::move(result);
      done[i] = true;
      if (failure && !error) error = failure;
      changed.notify_all();
    }
  };

  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < running; ++t) workers.emplace_back(work);

  // Settles and reports in the order of the starts, whatever order they finish in: a start's
  // result is taken at the first point of its path in the basin of an earlier start (all of
  // which are settled by then), so it does not depend on when those basins became known.
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return done[i] || error; });
    if (error) break;
    hold.unlock();
    if (basins_wanted) {
      const auto [k, basin] = first_in_basin(paths[i], basins);
      if (k >= 0) {
        results[i] = stopped_at(paths[i][static_cast<std::size_t>(k)], problem.residual_count());
        results[i].basin = basin;
      } else if (results[i].converged) {
        // Its cycle with sensitivities is counted as the start's.
        Basin b;
        long cycles = 0;
        if (basin_at(problem, static_cast<int>(i), results[i].x, b, cycles)) {
          basins.push_back(b);
          known.store(basins.size(), std::memory_order_release);
        }
        results[i].simulations += cycles;
        results[i].sensitivity_simulations += cycles;
      }
      std::vector<Iterate>().swap(paths[i]);
    }
    hold.lock();
    settled[i] = true;
    ++finished_count;
    changed.notify_all();
    hold.unlock();
    if (finished) finished(static_cast<int>(i), results[i]);
  }
  // Every start has ended (or none more begins after an error): the helpers go.
  helpers.close();
  for (auto& w : workers) w.join();
  if (error) std::rethrow_exception(error);
  return results;
}

int best_start(const std::vector<StartResult>& results) {
  const auto simulated = [](const StartResult& r) { return r.f < estimation::kPenaltyCriterion; };
  const bool any_simulated = std::any_of(results.begin(), results.end(), simulated);
  int best = -1;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const StartResult& r = results[i];
    if (any_simulated && !simulated(r)) continue;
    if (best < 0 || r.f < results[static_cast<std::size_t>(best)].f) best = static_cast<int>(i);
  }
  return best;
}

StartResult continue_start(const Problem& problem, const StartResult& stopped,
                           const SolverOptions& options) {
  SolverOptions more = options;
  more.max_iterations = kContinuationIterations;
  // It goes on from a point that has been through the search already.
  more.search_relative_tolerance = 0.0;
  StartResult result = solve_start(problem, stopped.x, more);
  if (!(result.f <= stopped.f)) {
    // Nothing better was found (the end point could not even be evaluated again): the stopped
    // start's end stands, with its verdict.
    result.x = stopped.x;
    result.f = stopped.f;
    result.converged = stopped.converged;
  }
  result.simulations += stopped.simulations;
  result.jacobians += stopped.jacobians;
  result.iterations += stopped.iterations;
  result.accepted += stopped.accepted;
  return result;
}

int on_bound(const Problem& problem, const Point& x, int j) {
  const double width = problem.upper[j] - problem.lower[j];
  if (!(width > 0.0)) return 0;
  const double near = kOnBoundFraction * width;
  const double v = x[static_cast<std::size_t>(j)];
  if (v - problem.lower[j] <= near) return -1;
  if (problem.upper[j] - v <= near) return 1;
  return 0;
}

namespace {

// The residuals of a problem for the statistics: NaN everywhere when a cycle fails.
void residuals_or_nan(void* context, const double* x, double* r) {
  auto& model = *static_cast<ResidualModel*>(context);
  if (!model.residuals(x, r)) {
    for (int i = 0; i < model.residual_count(); ++i) r[i] = std::nan("");
  }
}

}  // namespace

Point standard_errors_at(const Problem& problem, const Point& x) {
  Point se;
  se.fill(std::nan(""));
  if (problem.experiments.empty()) return se;
  ResidualModel model(problem);
  // The steps of the report's statistics: a thousandth of each bound interval.
  double step[kParameterCount];
  for (int j = 0; j < kParameterCount; ++j) {
    const double width = problem.upper[j] - problem.lower[j];
    step[j] = width > 0.0 ? 1e-3 * width : 1e-4;
  }
  const estimation::FitStatistics s =
      estimation::fit_statistics(x.data(), step, model.residual_count(), residuals_or_nan, &model);
  if (s.singular) return se;
  for (int j = 0; j < kParameterCount; ++j) se[static_cast<std::size_t>(j)] = s.standard_error[j];
  return se;
}

std::vector<Minimum> distinct_minima(const Problem& problem,
                                     const std::vector<StartResult>& results,
                                     const StandardErrorsAt& standard_errors) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].converged) order.push_back(i);
  }
  // Smallest criterion first, ties by start: each minimum is represented by its best end.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return results[a].f < results[b].f; });
  std::vector<Minimum> minima;
  for (std::size_t i : order) {
    const StartResult& r = results[i];
    const auto same = [&](const Minimum& m) {
      for (std::size_t j = 0; j < kParameterCount; ++j) {
        if (!(std::fabs(r.x[j] - m.x[j]) <= m.scale[j])) return false;
      }
      return true;
    };
    const auto found = std::find_if(minima.begin(), minima.end(), same);
    if (found != minima.end()) {
      ++found->starts;
      continue;
    }
    Minimum m;
    m.x = r.x;
    m.f = r.f;
    m.starts = 1;
    const Point se = standard_errors ? standard_errors(r.x) : Point{};
    for (int j = 0; j < kParameterCount; ++j) {
      const auto at = static_cast<std::size_t>(j);
      const double floor = 1.0e-3 * (problem.upper[j] - problem.lower[j]);
      // A NaN standard error leaves the floor.
      m.scale[at] = std::max(floor, std::isfinite(se[at]) ? kMinimumStandardErrors * se[at] : 0.0);
      const int bound = on_bound(problem, r.x, j);
      m.on_lower[at] = bound < 0;
      m.on_upper[at] = bound > 0;
    }
    minima.push_back(m);
  }
  // A start stopped in a basin counts for the minimum its earlier start reached.
  for (const StartResult& r : results) {
    if (r.basin < 0 || static_cast<std::size_t>(r.basin) >= results.size()) continue;
    const StartResult& reached = results[static_cast<std::size_t>(r.basin)];
    if (!reached.converged) continue;
    for (Minimum& m : minima) {
      bool same = true;
      for (std::size_t j = 0; j < kParameterCount; ++j)
        same = same && std::fabs(reached.x[j] - m.x[j]) <= m.scale[j];
      if (same) {
        ++m.starts;
        break;
      }
    }
  }
  return minima;
}

std::vector<Minimum> distinct_minima(const Problem& problem,
                                     const std::vector<StartResult>& results) {
  return distinct_minima(problem, results,
                         [&problem](const Point& x) { return standard_errors_at(problem, x); });
}

std::vector<Minimum> take_rejected_bound_ends(std::vector<Minimum>& minima, int residuals) {
  std::vector<Minimum> taken;
  if (minima.empty()) return taken;
  const double best = minima.front().f;
  const double allowed = best * (1.0 + kRejectedRise / std::max(1, residuals - kParameterCount));
  std::vector<Minimum> kept = {minima.front()};
  for (std::size_t m = 1; m < minima.size(); ++m) {
    const Minimum& candidate = minima[m];
    bool held = false;
    for (std::size_t j = 0; j < kParameterCount; ++j) {
      held = held || candidate.on_lower[j] || candidate.on_upper[j];
    }
    (held && candidate.f > allowed ? taken : kept).push_back(candidate);
  }
  minima = std::move(kept);
  return taken;
}

}  // namespace cellfit::least_squares
