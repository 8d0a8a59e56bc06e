#include "cellfit/fit.hpp"

#include <chrono>
#include <ctime>
#include <vector>

#include "fit_phases.hpp"

namespace cellfit {

namespace ls = least_squares;

FitResult fit(const std::vector<Experiment>& experiments, const FitOptions& options) {
  const auto wall_start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  const detail::FitProblem problem = detail::fit_problem(experiments, options);
  detail::check_guess(problem, options);
  if (options.started) options.started();

  const ls::SolverOptions solver = detail::solver_options(options);
  // Threads left without a start begin the work after the starts, from the best start so far.
  ls::WorkAhead ahead(problem.problem, solver, options.intervals);
  const detail::Starts starts = detail::run_fit_starts(problem, options, solver, ahead);
  const auto stopped = [&] { return options.stop_requested && options.stop_requested(); };
  if (stopped()) throw FitStopped();  // while the best start was continued

  // The swapped-rates start, the standard errors, the intervals and the verdicts; the
  // swapped start or a profile may still find a lower point, which then is the answer.
  const ls::Assessment assessment = ls::assess_best(
      problem.problem, starts.results, starts.results[static_cast<std::size_t>(starts.best)],
      options.intervals, problem.jobs, solver, &ahead);
  if (stopped()) throw FitStopped();

  FitResult result;
  result.warnings = problem.warnings;
  detail::assess_point(problem, options, assessment.best, assessment.uncertainty, result);
  detail::add_search(problem, options, starts, assessment, result);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  result.cpu_seconds =
      static_cast<double>(std::clock() - cpu_start) / static_cast<double>(CLOCKS_PER_SEC);
  return result;
}

}  // namespace cellfit
