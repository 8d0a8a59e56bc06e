/*
 * Computes the follow-up work of a multi-start fit early and keeps each result in a memo under the
 * exact inputs it came from. work() picks the best finished start and offers one missing piece per
 * call: first its continuation, then the swapped start, the Gauss-Newton statistics, standard
 * errors and finally profile branches. The accessors look up the same memos with the same key
 * functions, so a key built differently on one side would make the early work useless.
 */
#include "cellfit/least_squares/work_ahead.hpp"

#include <cmath>
#include <vector>

#include "cellfit/least_squares/uncertainty.hpp"

namespace cellfit::least_squares {
namespace {

// The counts belong to the key because continue_start adds them to those of its own run: two ends
// at the same point with different counts have different results. The problem and the options are
// left out, as they stay fixed for the object's life.
MemoKey continuation_key(const StartResult& stopped) {
  MemoKey key;
  key.add_all(stopped.x).add(stopped.f).add(stopped.converged ? 1.0 : 0.0);
  key.add(static_cast<double>(stopped.simulations)).add(static_cast<double>(stopped.jacobians));
  key.add(stopped.iterations).add(stopped.accepted);
  return key;
}

// Ends that agree in x and f share one entry, whatever their counts or convergence flag.
MemoKey swapped_key(const StartResult& best) {
  MemoKey key;
  key.add_all(best.x).add(best.f);
  return key;
}

MemoKey point_key(const Point& x) {
  MemoKey key;
  key.add_all(x);
  return key;
}

MemoKey branch_key(const ProfileStart& from, double best_sum_of_squares, const ProfileBranch& b) {
  MemoKey key;
  key.add_all(from.x).add(from.sum_of_squares).add(best_sum_of_squares);
  key.add(b.j).add(b.side).add(b.first_step);
  return key;
}

// The best of the starts finished so far, as best_start picks it among all of them.
const StartResult* best_so_far(const std::vector<const StartResult*>& finished) {
  // best_start takes a gapless vector, so unfinished starts are dropped and `at` maps its index
  // back. From {null, A, null, B} the ends are {A, B}, and index 1 leads to B in the caller's
  // list, not to the local copy.
  std::vector<StartResult> ends;
  std::vector<const StartResult*> at;
  for (const StartResult* r : finished) {
    if (r == nullptr) continue;
    ends.push_back(*r);
    at.push_back(r);
  }
  if (ends.empty()) return nullptr;
  return at[static_cast<std::size_t>(best_start(ends))];
}

// Thrown by a held fit ahead whose best point another start has beaten: the branch is
// abandoned.
struct Superseded {};

}  // namespace

// dof_ is the divisor of the criterion, so f * dof_ gives back the sum of squares: 200 residuals
// make it 195, and f = 0.01 then stands for 1.95.
WorkAhead::WorkAhead(const Problem& problem, const SolverOptions& options, bool intervals)
    : problem_(problem),
      options_(options),
      intervals_(intervals),
      dof_(problem.residual_count() - kParameterCount) {}

StartResult WorkAhead::continued(const StartResult& stopped) {
  return continued_.get(continuation_key(stopped),
                        [&] { return continue_start(problem_, stopped, options_); });
}

std::optional<StartResult> WorkAhead::swapped(const StartResult& best) {
  return swapped_.get(swapped_key(best), [&] { return swapped_end(problem_, best, options_); });
}

Point WorkAhead::standard_errors(const Point& x) {
  return standard_errors_.get(point_key(x), [&] { return standard_errors_at(problem_, x); });
}

GaussNewton WorkAhead::gauss_newton(const Point& x) {
  return gauss_newton_.get(point_key(x), [&] { return gauss_newton_at(problem_, x); });
}

// The returned walker captures this object and must not outlive it.
BranchWalker WorkAhead::branch_walker() {
  return [this](const ProfileStart& from, double best_sum_of_squares, const ProfileBranch& b,
                const std::function<ProfileBranchEnd()>& walk) {
    return branches_.get(branch_key(from, best_sum_of_squares, b), walk);
  };
}

bool WorkAhead::work(const FinishedStarts& now) {
  const std::vector<const StartResult*> finished = now();
  const StartResult* found = best_so_far(finished);
  if (found == nullptr) return false;
  // Kept apart from `best`, which may become the continued end below. The list of finished starts
  // holds the original end, so superseded() has to compare with that one.
  const Point from = found->x;
  StartResult best = *found;
  // The work is for the best point so far: once another start has beaten it, no more.
  const auto superseded = [&] {
    const StartResult* latest = best_so_far(now());
    return latest == nullptr || latest->x != from;
  };

  if (!best.converged && best.f < estimation::kPenaltyCriterion) {
    const MemoKey key = continuation_key(best);
    if (const auto value = continued_.find(key)) {
      best = *value;
    } else {
      // Returns whatever offer answers, since all later pieces start from the continued end, which
      // is not known yet.
      return continued_.offer(key, [&] {
        return std::optional<StartResult>(continue_start(problem_, best, options_));
      });
    }
  }
  // The outer optional is the callback's answer to offer; the inner one is the result of
  // swapped_end, which may itself be empty.
  if (swapped_.offer(swapped_key(best), [&] {
        return std::optional<std::optional<StartResult>>(swapped_end(problem_, best, options_));
      }))
    return true;
  if (gauss_newton_.offer(point_key(best.x), [&] {
        return std::optional<GaussNewton>(gauss_newton_at(problem_, best.x));
      }))
    return true;

  // The standard errors of the minima the starts so far reached, in the order the
  // assessment groups them: the first one not known yet.
  std::vector<StartResult> ends;
  for (const StartResult* r : finished) {
    // The best start enters with its continued end, if there is one, so that the minima are
    // grouped from that end.
    if (r != nullptr) ends.push_back(r == found ? best : *r);
  }
  std::optional<Point> unknown;
  // distinct_minima serves here to learn which points it asks about. A known point gets its stored
  // errors; the first unknown one is noted and answered with NaN, so nothing is computed inside
  // the grouping.
  distinct_minima(problem_, ends, [&](const Point& x) {
    if (const auto se = standard_errors_.find(point_key(x))) return *se;
    if (!unknown) unknown = x;
    Point none;
    none.fill(std::nan(""));
    return none;
  });
  if (unknown && standard_errors_.offer(point_key(*unknown), [&] {
        return std::optional<Point>(standard_errors_at(problem_, *unknown));
      }))
    return true;

  if (!intervals_) return false;
  // The branches need the standard errors of these statistics; until they are stored there is
  // nothing to offer.
  const std::optional<GaussNewton> statistics = gauss_newton_.find(point_key(best.x));
  if (!statistics) return false;
  // The branches of the best point, as assess_uncertainty asks for them.
  const ProfileStart start{best.x, best.f * dof_};
  const HeldFitter fit = held_fitter(problem_);
  const HeldFitter fit_unless_superseded = [&](int j, double value, const Point& warm) {
    // Checked before each held fit, so a beaten branch stops between two fits and not in the
    // middle of one.
    if (superseded()) throw Superseded{};
    return fit(j, value, warm);
  };
  for (const ProfileBranch& b :
       profile_branches(problem_.lower, problem_.upper, 1, statistics->statistics.standard_error)) {
    if (branches_.offer(branch_key(start, start.sum_of_squares, b), [&] {
          return std::optional<ProfileBranchEnd>(
              walk_profile_branch(problem_.lower, problem_.upper, start, start.sum_of_squares, dof_,
                                  b, fit_unless_superseded));
        }))
      return true;
  }
  return false;
}

}  // namespace cellfit::least_squares
