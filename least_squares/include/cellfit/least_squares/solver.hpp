// One start of the least-squares fit: Levenberg-Marquardt from a starting point, inside the
// bounds.
#pragma once

#include <functional>
#include <string>

#include "cellfit/least_squares.hpp"
#include "cellfit/least_squares/start_design.hpp"

namespace cellfit::least_squares {

class JacobianHelpers;

// Where a start stands after one of its iterations: its point, the sum of squares there (at the
// search's looser tolerances while `search`), and its counts so far as StartResult keeps them.
struct Iterate {
  Point x = {};
  double sum_of_squares = 0.0;
  bool search = false;
  long simulations = 0;
  long sensitivity_simulations = 0;
  long search_simulations = 0;
  long failed_simulations = 0;
  long jacobians = 0;
  int iterations = 0;
  int accepted = 0;
};

struct SolverOptions {
  // The Jacobian of each accepted point: from one cycle with forward sensitivities, or by
  // forward differences (below). Where the sensitivities fail at a point (a step they could
  // not follow), that Jacobian is taken by differences.
  JacobianMethod jacobian = JacobianMethod::sensitivities;
  // Forward-difference step of the Jacobian, times the bound width; the step points inward
  // at a bound. 1e-6 keeps the truncation error (about h/2 times the curvature) below the
  // residuals' floor on noise-free data, while the simulation's own noise (about 1e-12 V at
  // tolerances 1e-8 / 1e-10) stays small against the step.
  double jacobian_step = 1.0e-6;
  // Starts that end on a bound tend to creep along it. On the bundled example, over 12 seeds
  // of 20 starts, every start that reached the global minimum did so within 42 iterations;
  // those that ran on to 100 (about 650 simulations) ended at the secondary minimum or on a
  // bound, and they alone set the wall time of a parallel run.
  int max_iterations = 50;
  // Stop tests: the relative decrease of the cost, the projected gradient, the relative step.
  // On noise-free data the cost falls by orders of magnitude per iteration down to the floor
  // of the criterion (about 1e-25), so these fire there, far below F = 1e-12. A relative
  // decrease of 1e-7 is about 1e-3 of a standard error of the parameters at a minimum with
  // noise; 1e-8 costs 20 % more simulations for no better minimum on the bundled example,
  // 1e-6 stopped one of 20 starts at F = 9e-4 on a slope.
  double function_tolerance = 1.0e-7;
  double gradient_tolerance = 1.0e-10;
  double parameter_tolerance = 1.0e-10;
  // Rounds for a start that ends on a bound with the gradient pushing outward: the parameters
  // pinned there held while the others are fitted, then all released (see solve_start). 0:
  // one solve, as before. A second round found nothing the first had not on the bundled
  // example and three noisy copies of it.
  int bound_rounds = 1;
  // Trials of the search along a step projected onto the box. With up to 20 (the solver's
  // default) a step that leaves the box is cut back again and again until some decrease is
  // found, and a start creeps along a bound in tiny accepted steps. With 2 such a step fails
  // sooner, the trust region shrinks, and the next step stays inside: on the bundled example
  // and five noisy copies (1 mV) 9 to 10 of 20 starts reach the global minimum instead of 6 to
  // 9, at 20 % fewer simulations.
  int max_line_search_iterations = 2;
  // The search runs at integrator tolerances no tighter than these, and only its last
  // iterations at the problem's own: a cycle at RTOL 3e-6 / ATOL 3e-8 gives records within
  // 5 uV of those at the bundled example's 1e-8 / 1e-10 (a fiftieth of a cycler's 0.1 mV
  // resolution) and costs about half as much, since its steps are longer. The search stops
  // at a relative decrease of search_function_tolerance (finer changes are below those 5 uV),
  // and its bound rounds run at its tolerances too; the solve and its rounds then go on from
  // there at the problem's tolerances with the stop tests above, each with what is left of
  // its limit and at least final_iterations. So the answer is a minimum of the criterion the
  // problem defines, as before. On the bundled example and five noisy copies (1 mV) a start
  // costs a quarter less time, and as many or more starts reach the global minimum; the
  // rounds at the looser tolerances took the longest start of the example (84 iterations,
  // which set the wall time at 8 jobs) about 50 ms sooner to its end. 0: the whole solve at the
  // problem's tolerances. A problem whose tolerances are as loose already has no search phase.
  double search_relative_tolerance = 3.0e-6;
  double search_absolute_tolerance = 3.0e-8;
  double search_function_tolerance = 1.0e-5;
  int final_iterations = 10;
  // In run_starts, threads left without a start compute the sensitivity Jacobians of the
  // trial points of the starts still running (the results are the same bits either way).
  // Off by default: on this example it shortened the starts by 4 % (8 jobs) to 11 % (15 jobs)
  // on a quiet machine, but lengthened them by 9 to 15 % on one running more threads than it
  // has cores, where the speculative cycles of rejected trials take cores from the starts.
  bool idle_threads_help = false;
  // The helpers of this start (run_starts sets it); none: each Jacobian on the start's
  // thread.
  JacobianHelpers* helpers = nullptr;
  // Asked after each iteration, when set: true stops the solve at once, and its result means
  // nothing (work done ahead whose answer is no longer wanted, a fit asked to stop); run_starts
  // begins no further start once it is true. Unset, or false throughout, the solve is the
  // same.
  std::function<bool()> abandoned;
  // Asked after each iteration of every phase, when set: true stops the start there, and its
  // result is that iterate's (not converged; the caller says why, see StartResult::basin).
  std::function<bool(const Iterate&)> watch;
  // In run_starts: a start whose path enters the basin of a minimum an earlier start reached
  // stops there and counts for that minimum (see in_known_basin). Needs the sensitivities.
  bool stop_in_known_basins = false;
};

struct StartResult {
  Point x = {};            // the last accepted point
  double f = 0.0;          // criterion there (1.0e13 when no point could be evaluated)
  bool converged = false;  // a stop test was met at an evaluated point
  long simulations = 0;    // cycles simulated by this start
  long jacobians = 0;      // Jacobians begun: one augmented cycle, or five cycles at most each
  long sensitivity_simulations = 0;  // cycles with sensitivities among `simulations`
  long search_simulations = 0;       // cycles at the search's tolerances among `simulations`
  long failed_simulations = 0;       // cycles among `simulations` that could not be simulated
  int iterations = 0;
  int accepted = 0;         // points the solver accepted, the start included
  std::string stop_reason;  // the solver's words
  // The earlier start whose minimum's basin this start entered, where it stopped (its x and f
  // are of that iterate); -1: it ran to its end.
  int basin = -1;
};

// The result of a start stopped by its watch at `at`.
StartResult stopped_at(const Iterate& at, int residuals);

// Fits from `start`; single-threaded, with its own solver objects and evaluators, so
// several starts can run at once. A cycle that fails at a trial point makes that
// evaluation unsuccessful: the trust region shrinks.
StartResult solve_start(const Problem& problem, const Point& start, const SolverOptions& options);

}  // namespace cellfit::least_squares
