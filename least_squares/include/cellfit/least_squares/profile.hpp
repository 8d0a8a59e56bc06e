// Profile-likelihood intervals: how far each parameter can move, the other four re-fitted,
// before the sum of squares rises by the 95 % chi-square quantile of one degree of freedom.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "cellfit/least_squares/start_design.hpp"

namespace cellfit::least_squares {

// The 0.95 quantile of chi-square with one degree of freedom (1.959964^2).
inline constexpr double kChiSquare95 = 3.841459;

// The other parameters re-fitted with x_j held at `value`, from `warm` (warm[j] == value).
// Called from several threads at once: it must keep no state shared between calls.
struct HeldFit {
  Point x = {};
  double sum_of_squares = 0.0;
  bool evaluated = false;  // false: no point with x_j = value could be simulated
  long simulations = 0;    // cycles the fit simulated
  // The fit met points whose cycle could not be simulated: the solver may have stopped at the
  // edge of those rather than at the held minimum, so its sum of squares bounds the profile
  // from above only.
  bool blocked = false;
};
using HeldFitter = std::function<HeldFit(int j, double value, const Point& warm)>;

// A minimum that profile branches start from: the best point and every other minimum whose
// sum of squares lies within the threshold of the best.
struct ProfileStart {
  Point x = {};
  double sum_of_squares = 0.0;
};

struct ProfileOptions {
  double level = kChiSquare95;  // threshold of (SS(x_j) - SS_best) / s^2
  int max_points = 16;          // held fits per branch, the refinement included
  // The crossing is accepted when the signed root of the threshold statistic lies within this
  // of sqrt(level): 0.02 of 1.96 is 1 % of the half-width of a quadratic profile.
  double root_tolerance = 0.02;
  // First step where no standard error is available, as a share of the bound width.
  double bound_fraction = 0.05;
};

struct ProfileInterval {
  double lower = 0.0;
  double upper = 0.0;
  std::array<bool, 2> reaches_bound = {};  // the interval ends on [lower, upper] bound
  // false: a branch used up its points or ran into points whose cycle could not be simulated
  // before it crossed the threshold; that end is the last point reached.
  bool complete = true;
  // A branch stopped where the held fits could not be simulated (or reached the threshold only
  // by a fit stopped at such points): the interval may reach beyond that end.
  bool unsimulable = false;
};

// One point of a profile: x_j held at x, the others re-fitted, and the threshold statistic
// (SS - SS_best) / s^2 there.
struct ProfileSample {
  double x = 0.0;
  double statistic = 0.0;
  int start = 0;         // the branch's start: 0 the best point, then the others (starts order)
  bool blocked = false;  // HeldFit::blocked: the statistic bounds the profile from above only
};

struct Profiles {
  // The union (hull) over the branches of every start within the threshold.
  std::array<ProfileInterval, kParameterCount> intervals = {};
  // From the best point's branches alone: the interval of its own mode.
  std::array<ProfileInterval, kParameterCount> best_mode = {};
  // The lowest sum of squares any held fit reached, and where; below the best by more than
  // 0.01 s^2 means the best point is not the minimum: continue from `lowest`.
  Point lowest = {};
  double lowest_sum_of_squares = 0.0;
  bool found_lower = false;
  long held_fits = 0;
  long simulations = 0;  // over the held fits
  // Per parameter the points walked, each start's own statistic included, ordered by start and
  // then x; empty for a fixed parameter.
  std::array<std::vector<ProfileSample>, kParameterCount> samples = {};
};

// One branch of the profiles: parameter j from starts[start] towards one side, its first
// step first_step (see profile_intervals).
struct ProfileBranch {
  int start = 0;
  int j = 0;
  int side = 1;  // +1 towards the upper bound, -1 towards the lower
  double first_step = 0.0;
};

struct ProfileBranchEnd {
  double end = 0.0;  // where the branch crossed the threshold, or the bound, or stopped
  bool reaches_bound = false;
  bool complete = true;
  bool unsimulable = false;  // stopped at points whose held fits could not be simulated
  Point lowest = {};         // the lowest held fit of the branch (the start when none was lower)
  double lowest_sum_of_squares = 0.0;
  long fits = 0;
  long simulations = 0;
  std::vector<ProfileSample> samples;  // each held fit evaluated, in the order walked
};

// The branches profile_intervals walks, in its order, for `starts` starts.
std::vector<ProfileBranch> profile_branches(const double* lower, const double* upper,
                                            std::size_t starts, const double* first_step,
                                            const ProfileOptions& options = {});

// Walks one branch from `from` with the threshold of the best point's sum of squares over dof.
// Its end depends on these arguments alone.
ProfileBranchEnd walk_profile_branch(const double* lower, const double* upper,
                                     const ProfileStart& from, double best_sum_of_squares, int dof,
                                     const ProfileBranch& branch, const HeldFitter& fitter,
                                     const ProfileOptions& options = {});

// Where profile_intervals takes the end of a branch from: `walk` walks it; another source
// (a branch walked before) must give what walk would.
using BranchWalker = std::function<ProfileBranchEnd(
    const ProfileStart& from, double best_sum_of_squares, const ProfileBranch& branch,
    const std::function<ProfileBranchEnd()>& walk)>;

// Profiles every free parameter (lower[j] < upper[j]) on both sides of every start (starts[0]
// is the best point), with s^2 = starts[0].sum_of_squares / dof. The first step of parameter j
// is 1.2 sqrt(level) first_step[j] when first_step[j] is finite and positive (a standard
// error: a fifth beyond the crossing of a quadratic profile), else bound_fraction of its width;
// later steps follow the signed root sqrt((SS - SS_best) / s^2), which is linear in x_j for a
// linear model, and the crossing is interpolated on it (regula falsi), so on a linear model the
// interval is exact. Each held fit starts where the branch's points so far put the held minimum:
// on the line through the last two points while the branch steps out, between the bracket's
// ends while the crossing is refined (along a valley of strongly correlated parameters a start
// with x_j alone moved lies far off its floor, and the fit crawls back). The crossing is
// located once the statistic at a point, or at both ends of the bracket, is within the root
// tolerance of the threshold, or the bracket has closed to neighbouring doubles. An end that
// reaches a bound stays there. A held fit that could not be
// simulated, or that reached the threshold only while blocked by points that could not be
// (HeldFit::blocked), is no crossing: the branch steps again from its last good point in
// steps a quarter as long, and after five such cuts ends there, incomplete and `unsimulable`. A
// fixed parameter's interval is its value. The branches run on `jobs` threads (at least 1); each
// depends on its start alone, so the result does not depend on `jobs`. Precondition: starts not
// empty, dof > 0.
Profiles profile_intervals(const double* lower, const double* upper,
                           const std::vector<ProfileStart>& starts, int dof,
                           const double* first_step, const HeldFitter& fitter, int jobs,
                           const ProfileOptions& options = {}, const BranchWalker& walker = {});

// The held fit of a cell problem: Levenberg-Marquardt (solve_start, with its options) on a copy
// of the problem whose bounds of x_j are both `value`, which the solver holds fixed. With
// `abandoned` (SolverOptions::abandoned) a fit it stops means nothing.
HeldFitter held_fitter(const Problem& problem, const std::function<bool()>& abandoned = {});

}  // namespace cellfit::least_squares
