// Many starts on several threads, and what they found.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "cellfit/least_squares/solver.hpp"

namespace cellfit::least_squares {

struct Minimum {
  Point x = {};
  double f = 0.0;
  int starts = 0;                                   // how many starts ended there
  std::array<bool, kParameterCount> on_lower = {};  // see on_bound
  std::array<bool, kParameterCount> on_upper = {};
  Point scale = {};  // how far from x another end may lie and still belong here
};

// A value lies on a bound when it is within this fraction of the bound width of it: further
// than the solver's steps near a bound, far closer than any standard error.
inline constexpr double kOnBoundFraction = 1.0e-6;

// -1: x[j] is on its lower bound, +1: on its upper bound, 0: neither (a zero-width interval
// counts as neither: the parameter is fixed, not held by the bound).
int on_bound(const Problem& problem, const Point& x, int j);

// The standard errors of the five parameters at x, or none (NaN) where they cannot be had.
using StandardErrorsAt = std::function<Point(const Point& x)>;

// Gauss-Newton standard errors at x of the problem's residuals (NaN where the Jacobian is
// singular or a simulation fails, or when the problem has no experiment).
Point standard_errors_at(const Problem& problem, const Point& x);

// A minimum a start reached, as later starts test whether they have entered its basin: its
// point, its sum of squares, the Gauss-Newton matrix J^T J there (free parameters; 0 for fixed
// ones) and s^2 = SS / (residuals - 5).
struct Basin {
  int start = -1;
  Point x = {};
  double sum_of_squares = 0.0;
  std::array<std::array<double, kParameterCount>, kParameterCount> curvature = {};
  double variance = 0.0;
};

// The basin of a minimum at x from the problem's Jacobian there; false when the cycle or its
// sensitivities fail. `simulations` counts its cycles.
bool basin_at(const Problem& problem, int start, const Point& x, Basin& basin, long& simulations);

// How far from a minimum, in s^2 of the quadratic model's rise (x - x_m)^T J^T J (x - x_m), a
// point can be said to be in its basin (10 standard errors along any direction).
inline constexpr double kBasinReach = 100.0;
// How closely the rise of the sum of squares must follow the quadratic model's there: within
// this share of the model's rise, plus s^2.
inline constexpr double kBasinAgreement = 0.1;

// Whether a point of a start, with sum of squares ss, lies in the basin of `basin`: no lower
// than the minimum, within kBasinReach s^2 of it by the quadratic model, and the model right
// there (the rise of ss within kBasinAgreement of the model's, plus s^2). Where the model
// holds, a Levenberg-Marquardt step is the Gauss-Newton step of that quadratic, which leads to
// its minimum: the start would end there. Far off, or where the model misses the rise (another
// valley, a ridge), the start goes on.
bool in_known_basin(const Basin& basin, const Point& x, double ss);

// Called once per start, in the order of the starts, on the calling thread.
using StartFinished = std::function<void(int index, const StartResult& result)>;

// The starts finished so far, in the order of the starts; null where a start still runs.
using FinishedStarts = std::function<std::vector<const StartResult*>()>;

// Work for a thread that has no start left while other starts still run, given what has
// finished (`now` may be called again at any time for the latest). Returns false when there
// is nothing to do until another start finishes. Its exceptions are dropped: such work must
// never decide the result, only make later work quicker.
using IdleWork = std::function<bool(const FinishedStarts& now)>;

// Runs solve_start from every point on `jobs` threads (at least 1). The results, in the order
// of the points, do not depend on `jobs`. With options.stop_in_known_basins, a start stops at
// the first point of its path that lies in the basin of a minimum of an earlier start (one that
// converged and ran to its end; in_known_basin): its result is that point's, with `basin` the
// earlier start. A start runs on until those earlier starts have ended and their basins are
// known, so a start may run past that point; its path is kept and the result taken at that
// first point all the same, whatever the timing. A thread left without a start does `idle` work
// until every start has finished (unless it helps the others with their Jacobians, see
// SolverOptions::idle_threads_help).
std::vector<StartResult> run_starts(const Problem& problem, const std::vector<Point>& starts,
                                    int jobs, const SolverOptions& options,
                                    const StartFinished& finished, const IdleWork& idle = {});

// The start with the smallest criterion among all starts whose end point simulated (a
// criterion below the penalty), converged or not: a start that stopped at its iteration
// limit far below every converged one still holds the best point found. The first such start
// on ties; the start with the smallest criterion when none simulated.
int best_start(const std::vector<StartResult>& results);

// Iterations a start that stopped short of convergence may take on when it holds the best
// point: twice the first limit. On the bundled example and on independent data, a start that
// had reached the floor's neighbourhood converged within 20 further iterations.
inline constexpr int kContinuationIterations = 100;

// Continues `stopped` (an end of solve_start from the same problem) from its end point with
// kContinuationIterations further iterations at most, and returns the combined result: the
// new end, criterion and convergence, the counts of both runs added. Levenberg-Marquardt
// accepts only steps that lower the criterion, so the new end is never worse.
StartResult continue_start(const Problem& problem, const StartResult& stopped,
                           const SolverOptions& options);

// The distinct minima the converged starts reached, smallest criterion first. Each minimum is
// represented by the best end that reached it; another end belongs to it when every
// parameter lies within kMinimumStandardErrors standard errors at the minimum (taken at the
// representative, from `standard_errors`) or within 1e-3 of its bound width, whichever is
// larger. The standard errors measure how far apart two points must lie before the data can
// tell them apart; the width floor keeps the noise-free case, where the standard errors are
// those of the integrator's rounding, from splitting one minimum into many. A start stopped in
// the basin of another (StartResult::basin) counts for that start's minimum.
inline constexpr double kMinimumStandardErrors = 3.0;
std::vector<Minimum> distinct_minima(const Problem& problem,
                                     const std::vector<StartResult>& results,
                                     const StandardErrorsAt& standard_errors);

// As above with the Gauss-Newton standard errors of the problem (standard_errors_at).
std::vector<Minimum> distinct_minima(const Problem& problem,
                                     const std::vector<StartResult>& results);

// Moves out of `minima` (smallest criterion first) every entry that a bound holds and that the
// data reject against the best: a parameter on a bound and a criterion above the best's by
// more than kRejectedRise / (residuals - 5) of it, which is the rise of the sum of squares
// that five parameters explain with probability 0.99 at the noise (the 0.99 quantile of
// chi-square with 5 degrees of freedom, 15.09, in units of the residual variance). Such an
// end is where the bounds stopped a start on its way, or a corner the model reaches only with
// a far worse fit; a start that creeps along a bound stops wherever its steps grow small, so
// these ends scatter and would each be an entry. Returns them, in their order; the first
// entry always stays.
inline constexpr double kRejectedRise = 15.09;
std::vector<Minimum> take_rejected_bound_ends(std::vector<Minimum>& minima, int residuals);

}  // namespace cellfit::least_squares
