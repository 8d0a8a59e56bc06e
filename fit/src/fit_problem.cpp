// The first phase of a fit: the options and experiments checked, the problem built.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cellfit/estimation.hpp"
#include "cellfit/safety.hpp"
#include "experiments.hpp"
#include "fit_phases.hpp"
#include "messages.hpp"

namespace cellfit::detail {
namespace {

namespace ls = least_squares;

// Turns the caller's experiments and options into the checked problem the least-squares engine
// works on. fit_problem refuses bad options first, then copies bounds and guess, converts the
// experiments, moves the guess into its bounds and collects warnings about the inputs. What cannot
// be used ends in an exception, while what can be worked with becomes a warning in the returned
// FitProblem. check_guess runs later, on the finished problem. Both sides must agree on the number
// of parameters, because the loops here index the engine's arrays by kParameters.
static_assert(kParameters == ls::kParameterCount);

// The checks of the command line and of "bounds.txt", "guess.txt" and "daeinput.txt", for
// options made in code.
void check_options(const FitOptions& o) {
  if (o.starts < 1 || o.starts > kMaxStarts) {
    refuse("the number of starts is " + std::to_string(o.starts) + "; it must be between 1 and " +
           std::to_string(kMaxStarts));
  }
  if (o.jobs < 0) {
    refuse("the number of jobs is " + std::to_string(o.jobs) +
           "; it must be 0 (every hardware thread) or more");
  }
  // Finiteness is tested before order, because a NaN compares false with everything and would pass
  // the test of lower against upper. Equal bounds pass these checks. A guess outside its bounds is
  // not refused here: fit_problem moves it and warns.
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
    // Two finite bounds can still lie an infinite distance apart: -1e308 to 1e308 overflows a
    // double.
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
  // A negative current is accepted; zero, NaN and the infinities are not.
  for (const double current : o.design) {
    if (!std::isfinite(current) || current == 0.0) {
      refuse("the candidate current " + shortest(current) +
             " must be a finite number other than 0");
    }
  }
  // The condition is written as a negated "finite and positive", so NaN is refused too. Without a
  // given noise there is nothing to check.
  if (o.noise && !(std::isfinite(*o.noise) && *o.noise > 0.0)) {
    refuse("the noise is " + shortest(*o.noise) + " V; it must be finite and positive");
  }
}

}  // namespace

FitProblem fit_problem(const std::vector<Experiment>& experiments, const FitOptions& options) {
  check_options(options);
  if (experiments.empty()) refuse("there is no experiment to fit");

  FitProblem out;
  ls::Problem& problem = out.problem;
  problem.settings = {cellmodel::kDifferentialCount, cellmodel::kAlgebraicCount,
                      options.tolerances.rtol, options.tolerances.atol};
  for (int j = 0; j < kParameters; ++j) {
    const auto at = static_cast<std::size_t>(j);
    problem.lower[j] = options.bounds.lower[at];
    problem.upper[j] = options.bounds.upper[at];
    problem.guess[j] = options.guess[at];
  }
  for (std::size_t e = 0; e < experiments.size(); ++e) {
    // Experiments are numbered from 1 in what the conversion is told, so index 0 goes in as 1.
    problem.experiments.push_back(
        to_estimation_experiment(experiments[e], static_cast<int>(e + 1)));
  }
  // This has to follow the loop that fills guess, lower and upper, since it works on the problem's
  // own copies. Each line it returns becomes a warning of its own.
  for (std::string& line :
       estimation::clip_guess_to_bounds(kParameters, problem.guess, problem.lower, problem.upper)) {
    out.warnings.push_back({"guess_moved", std::move(line)});
  }
  // An empty line means that the tolerances call for no warning.
  if (std::string line = cellmodel::tolerance_warning(problem.settings); !line.empty()) {
    out.warnings.push_back({"tolerance", std::move(line)});
  }
  // hardware_concurrency may return 0 when the count is unknown; the max makes that one thread, so
  // jobs is at least 1.
  out.jobs = options.jobs > 0 ? options.jobs
                              : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return out;
}

// A simulation failure at the guess is the caller's input at fault, so the RunError is rethrown
// with its message as the std::invalid_argument that other refused inputs give.
void check_guess(const FitProblem& problem, const FitOptions& options) {
  try {
    ls::check_guess(problem.problem, options.integrator_messages);
  } catch (const safety::RunError& error) {
    throw std::invalid_argument(error.what());
  }
}

}  // namespace cellfit::detail
