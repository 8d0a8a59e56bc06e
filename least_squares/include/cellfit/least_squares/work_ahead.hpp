// The work after the starts, done ahead on threads that would otherwise wait for the last
// starts: from the best start finished so far, its continuation, the swapped-rates start,
// the statistics at it and its profile branches. Each value depends on its inputs alone and
// is kept by their exact bits, so the assessment finds it whenever it asks with the same
// inputs; work done for a point that another start then beats is never used. What is done
// ahead changes when the result is known, never the result.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "cellfit/least_squares/gauss_newton.hpp"
#include "cellfit/least_squares/memo.hpp"
#include "cellfit/least_squares/multistart.hpp"
#include "cellfit/least_squares/profile.hpp"
#include "cellfit/least_squares/solver.hpp"

namespace cellfit::least_squares {

// An assessment of the uncertainty to come: at `best` (criterion best_f) with `minima`.
struct ProfilePass {
  Point best = {};
  double best_f = 0.0;
  std::vector<Minimum> minima;
};

// Thread-safe; `problem` must outlive it, and `options` be those the fit's assessment uses.
class WorkAhead {
 public:
  WorkAhead(const Problem& problem, const SolverOptions& options, bool intervals);

  // For run_starts (IdleWork): one piece of work for the best start finished so far.
  bool work(const FinishedStarts& now);

  // The values, from what was done ahead or computed here.
  StartResult continued(const StartResult& stopped);            // continue_start
  std::optional<StartResult> swapped(const StartResult& best);  // swapped_end
  bool swapped_known(const StartResult& best) const;            // done ahead
  Point standard_errors(const Point& x);                        // standard_errors_at
  GaussNewton gauss_newton(const Point& x);                     // gauss_newton_at
  // For profile_intervals: each held fit once. With `stop`, a fit begun or ended once it
  // returns true throws instead (its branch is abandoned) and is not kept.
  HeldFitter held_fitter(const std::function<bool()>& stop = {});
  BranchWalker branch_walker();  // for profile_intervals

  // Walks the profile branches of every pass (as assess_uncertainty would) on `jobs` threads
  // together, and keeps them; a branch that fails is left to the assessment. Once `stop`
  // returns true the walks end at their next held fit, which are kept.
  void walk_profiles(const std::vector<ProfilePass>& passes, int jobs,
                     const std::function<bool()>& stop = {});

 private:
  const Problem& problem_;
  const SolverOptions options_;
  const bool intervals_;
  const int dof_;
  Memo<StartResult> continued_;
  Memo<std::optional<StartResult>> swapped_;
  Memo<Point> standard_errors_;
  Memo<GaussNewton> gauss_newton_;
  Memo<ProfileBranchEnd> branches_;
  Memo<HeldFit> held_fits_;
};

}  // namespace cellfit::least_squares
