/*
 * Builds one FitOptions from the problem as read and the command line; both the least-squares run
 * and the series start from it, and the callbacks are left for the caller to set.
 */
#include "run_options.hpp"

namespace cellfit::detail {

FitOptions fit_options(const least_squares::Problem& problem, const LeastSquaresRun& run) {
  FitOptions options;
  for (int j = 0; j < kParameters; ++j) {
    const auto at = static_cast<std::size_t>(j);
    options.bounds.lower[at] = problem.lower[j];
    options.bounds.upper[at] = problem.upper[j];
    options.guess[at] = problem.guess[j];
  }
  options.tolerances = {problem.settings.relative_tolerance, problem.settings.absolute_tolerance};
  options.starts = run.starts;
  options.jobs = run.jobs;
  options.seed = run.seed;
  options.design = run.design;
  options.intervals = run.intervals;
  options.sensitivities = run.sensitivities;
  options.idle_threads_help = run.idle_threads_help;
  options.noise = run.noise;
  // Fixed here: no field of the problem or the command line changes it.
  options.integrator_messages = true;
  return options;
}

}  // namespace cellfit::detail
