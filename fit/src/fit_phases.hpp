// The phases of cellfit::fit, in the order it runs them: the problem, the starts, the
// assessment of the answer, the result. cellfit::assess runs the first and the third at a
// given point, so that a point's assessment is the same code whether a fit found it or not.
#pragma once

#include <vector>

#include "cellfit/fit.hpp"
#include "cellfit/least_squares/multistart.hpp"
#include "cellfit/least_squares/problem.hpp"
#include "cellfit/least_squares/solver.hpp"
#include "cellfit/least_squares/start_design.hpp"
#include "cellfit/least_squares/uncertainty.hpp"
#include "cellfit/least_squares/work_ahead.hpp"

namespace cellfit::detail {

// The experiments and options as the least-squares engine takes them, checked.
struct FitProblem {
  least_squares::Problem problem;
  std::vector<Warning> warnings;  // about the inputs: "guess_moved", "tolerance"
  int jobs = 1;                   // options.jobs, or the hardware's threads for 0
};

// Checks the options (as the command line and the input files are checked) and the
// experiments, and builds the problem. Throws std::invalid_argument naming what it refuses.
FitProblem fit_problem(const std::vector<Experiment>& experiments, const FitOptions& options);

// Throws std::invalid_argument with cellfit's report when a cycle cannot be simulated at the
// problem's guess.
void check_guess(const FitProblem& problem, const FitOptions& options);

// The solver's options as FitOptions ask for them.
least_squares::SolverOptions solver_options(const FitOptions& options);

// Every start of the fit, finished.
struct Starts {
  std::vector<least_squares::Point> points;  // where each began
  std::vector<least_squares::StartResult> results;
  int best = 0;  // 0-based: the lowest criterion reached
  bool continued = false;
  int continued_iterations = 0;
  int replaced = 0;      // spread points replaced by later ones of the sequence
  long simulations = 0;  // of choosing the points; the starts' own are in `results`
};

// Runs the guess, options.starts - 1 spread points and the extra starts on problem.jobs
// threads, reporting through options.start_finished (and options.starts_replaced); a best
// start that stopped short of convergence is continued. `ahead` does the work after the
// starts on threads left idle.
Starts run_fit_starts(const FitProblem& problem, const FitOptions& options,
                      const least_squares::SolverOptions& solver, least_squares::WorkAhead& ahead);

// What the fit says of one point, `answer`, with its uncertainty there: x and F, whether it is
// a solution, the RMSE, the Gauss-Newton statistics with the parameters on a bound held, the
// parameters with their intervals and verdicts, the weak directions, every experiment's fit
// and misfit diagnostics with their warnings, and the design when options ask for one.
// Appends to result.warnings and adds its simulations to result.simulations.
void assess_point(const FitProblem& problem, const FitOptions& options,
                  const least_squares::StartResult& answer,
                  const least_squares::Uncertainty& uncertainty, FitResult& result);

// The search's part of the result: the best start, what moved the answer, the swapped start,
// the minima, every start, and the run's seed, threads, time stamp and simulations.
void add_search(const FitProblem& problem, const FitOptions& options, const Starts& starts,
                const least_squares::Assessment& assessment, FitResult& result);

// "YYYY-MM-DDThh:mm:ssZ" of now, UTC: names the run in its files.
std::string utc_time_stamp();

// A start as the result reports it: where it began and how it ended.
StartOutcome outcome_of(const least_squares::Point& start, const least_squares::StartResult& r);

}  // namespace cellfit::detail
