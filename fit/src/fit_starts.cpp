// The second phase of a fit: the starts, run on the threads, and the best one continued.
#include <algorithm>
#include <vector>

#include "cellfit/estimation.hpp"
#include "fit_phases.hpp"

namespace cellfit::detail {

namespace ls = least_squares;

ls::SolverOptions solver_options(const FitOptions& options) {
  ls::SolverOptions solver;
  solver.idle_threads_help = options.idle_threads_help;
  solver.stop_in_known_basins = options.stop_in_known_basins;
  solver.abandoned = options.stop_requested;
  if (!options.sensitivities) {
    // The fit as it was: forward differences, one solve per start, the solver's own search
    // along projected steps.
    solver.jacobian = least_squares::JacobianMethod::forward_differences;
    solver.bound_rounds = 0;
    solver.max_line_search_iterations = 20;
    solver.search_relative_tolerance = 0.0;
  }
  return solver;
}

Starts run_fit_starts(const FitProblem& fit_problem, const FitOptions& options,
                      const ls::SolverOptions& solver, ls::WorkAhead& ahead) {
  const ls::Problem& problem = fit_problem.problem;
  Starts out;
  const ls::StartSet start_set = ls::simulable_start_points(
      problem, options.starts, options.seed, fit_problem.jobs, options.stop_requested);
  if (options.stop_requested && options.stop_requested()) throw FitStopped();
  out.points = start_set.points;
  for (const Vector5& extra : options.extra_starts) {
    ls::Point start = extra;
    for (int j = 0; j < kParameters; ++j) {
      const auto at = static_cast<std::size_t>(j);
      start[at] = std::clamp(start[at], problem.lower[j], problem.upper[j]);
    }
    out.points.push_back(start);
  }
  out.replaced = start_set.replaced;
  out.simulations = start_set.simulations;
  if (start_set.replaced > 0 && options.starts_replaced) {
    options.starts_replaced(start_set.replaced, start_set.failing,
                            ls::kReplacementFactor * options.starts);
  }
  out.results = ls::run_starts(
      problem, out.points, fit_problem.jobs, solver,
      [&](int index, const ls::StartResult& r) {
        // A start ended by a stop request, or never begun after one, has nothing to report.
        const bool stopped = options.stop_requested && options.stop_requested();
        if (options.start_finished && !stopped) {
          options.start_finished(index, outcome_of(out.points[static_cast<std::size_t>(index)], r));
        }
      },
      [&](const ls::FinishedStarts& now) { return ahead.work(now); });

  // Starts asked to stop ended anywhere: nothing is taken on from them.
  if (options.stop_requested && options.stop_requested()) throw FitStopped();

  // The answer is the lowest criterion reached; a start that holds it without having
  // converged is taken on from where it stopped.
  out.best = ls::best_start(out.results);
  ls::StartResult& best = out.results[static_cast<std::size_t>(out.best)];
  if (!best.converged && best.f < estimation::kPenaltyCriterion) {
    const int before = best.iterations;
    best = ahead.continued(best);
    out.continued = true;
    out.continued_iterations = best.iterations - before;
  }
  return out;
}

}  // namespace cellfit::detail
