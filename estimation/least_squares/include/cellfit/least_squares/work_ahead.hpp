// The work after the starts, done ahead on threads that would otherwise wait for the last
// starts: from the best start finished so far, its continuation, the swapped-rates start,
// the statistics at it and its profile branches. Each value depends on its inputs alone and
// is kept by their exact bits, so the assessment finds it whenever it asks with the same
// inputs; work done for a point that another start then beats is never used. What is done
// ahead changes when the result is known, never the result.
#pragma once

#include <optional>

#include "cellfit/least_squares/gauss_newton.hpp"
#include "cellfit/least_squares/memo.hpp"
#include "cellfit/least_squares/multistart.hpp"
#include "cellfit/least_squares/profile.hpp"
#include "cellfit/least_squares/solver.hpp"

namespace cellfit::least_squares {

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
  HeldFitter held_fitter();                                     // for profile_intervals
  BranchWalker branch_walker();                                 // for profile_intervals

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
