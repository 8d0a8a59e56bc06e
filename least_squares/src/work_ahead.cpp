#include "cellfit/least_squares/work_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "cellfit/least_squares/uncertainty.hpp"

namespace cellfit::least_squares {
namespace {

MemoKey continuation_key(const StartResult& stopped) {
  MemoKey key;
  key.add_all(stopped.x).add(stopped.f).add(stopped.converged ? 1.0 : 0.0);
  key.add(static_cast<double>(stopped.simulations)).add(static_cast<double>(stopped.jacobians));
  key.add(stopped.iterations).add(stopped.accepted);
  return key;
}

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

MemoKey held_key(int j, double value, const Point& warm) {
  MemoKey key{static_cast<double>(j), value};
  key.add_all(warm);
  return key;
}

// The best of the starts finished so far, as best_start picks it among all of them.
const StartResult* best_so_far(const std::vector<const StartResult*>& finished) {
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

// Thrown by a held fit ahead whose answer is no longer wanted: the branch is abandoned.
struct TooLate {};

}  // namespace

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

bool WorkAhead::swapped_known(const StartResult& best) const {
  return swapped_.find(swapped_key(best)).has_value();
}

Point WorkAhead::standard_errors(const Point& x) {
  return standard_errors_.get(point_key(x), [&] { return standard_errors_at(problem_, x); });
}

GaussNewton WorkAhead::gauss_newton(const Point& x) {
  return gauss_newton_.get(point_key(x), [&] { return gauss_newton_at(problem_, x); });
}

HeldFitter WorkAhead::held_fitter(const std::function<bool()>& stop) {
  const HeldFitter fit = least_squares::held_fitter(problem_, stop);
  return [this, fit, stop](int j, double value, const Point& warm) {
    return held_fits_.get(held_key(j, value, warm), [&] {
      if (stop && stop()) throw TooLate{};
      HeldFit held = fit(j, value, warm);
      if (stop && stop()) throw TooLate{};  // the fit may have been stopped: it means nothing
      return held;
    });
  };
}

BranchWalker WorkAhead::branch_walker() {
  return [this](const ProfileStart& from, double best_sum_of_squares, const ProfileBranch& b,
                const std::function<ProfileBranchEnd()>& walk) {
    return branches_.get(branch_key(from, best_sum_of_squares, b), walk);
  };
}

void WorkAhead::walk_profiles(const std::vector<ProfilePass>& passes, int jobs,
                              const std::function<bool()>& stop) {
  struct Walk {
    ProfileStart from;
    double best_sum_of_squares = 0.0;
    ProfileBranch branch;
  };
  std::vector<Walk> walks;
  for (const ProfilePass& pass : passes) {
    std::vector<Minimum> within;
    for (int m : minima_within_threshold(pass.minima, pass.best_f, dof_))
      within.push_back(pass.minima[static_cast<std::size_t>(m)]);
    const std::vector<ProfileStart> starts =
        profile_starts(problem_, pass.best, pass.best_f, within);
    const GaussNewton statistics = gauss_newton(pass.best);
    for (const ProfileBranch& b : profile_branches(problem_.lower, problem_.upper, starts.size(),
                                                   statistics.statistics.standard_error))
      walks.push_back(
          {starts[static_cast<std::size_t>(b.start)], starts.front().sum_of_squares, b});
  }
  const HeldFitter fit = held_fitter(stop);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < walks.size(); i = next.fetch_add(1)) {
      const Walk& w = walks[i];
      try {
        branches_.get(branch_key(w.from, w.best_sum_of_squares, w.branch), [&] {
          return walk_profile_branch(problem_.lower, problem_.upper, w.from, w.best_sum_of_squares,
                                     dof_, w.branch, fit);
        });
      } catch (...) {
        // The assessment walks it again and meets the failure there.
      }
    }
  };
  std::vector<std::thread> threads;
  const auto count = std::min(static_cast<std::size_t>(std::max(1, jobs)), walks.size());
  for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
}

bool WorkAhead::work(const FinishedStarts& now) {
  const std::vector<const StartResult*> finished = now();
  const StartResult* found = best_so_far(finished);
  if (found == nullptr) return false;
  const Point from = found->x;
  StartResult best = *found;
  // The work is for the best point so far: once another start has beaten it, it is wasted.
  // Both tests stay true once true (asked on this thread only), so that a solve they stopped
  // is always dropped.
  bool is_beaten = false;
  const std::function<bool()> beaten = [&] {
    if (!is_beaten) {
      const StartResult* latest = best_so_far(now());
      is_beaten = latest == nullptr || latest->x != from;
    }
    return is_beaten;
  };
  // Work the assessment does beside other work stops when the last start ends, so that it
  // does not hold up the rest; it is then done again there, from what is kept (the held fits
  // of the profiles). The continuation comes before everything else: it goes on.
  bool is_too_late = false;
  const std::function<bool()> too_late = [&] {
    if (!is_too_late) {
      const std::vector<const StartResult*> latest = now();
      const bool all = std::find(latest.begin(), latest.end(), nullptr) == latest.end();
      const StartResult* best_now = best_so_far(latest);
      is_too_late = all || best_now == nullptr || best_now->x != from;
    }
    return is_too_late;
  };

  if (!best.converged && best.f < estimation::kPenaltyCriterion) {
    const MemoKey key = continuation_key(best);
    if (const auto value = continued_.find(key)) {
      best = *value;
    } else {
      SolverOptions unless_beaten = options_;
      unless_beaten.abandoned = beaten;
      return continued_.offer(key, [&]() -> std::optional<StartResult> {
        StartResult continued = continue_start(problem_, best, unless_beaten);
        if (beaten()) return std::nullopt;
        return continued;
      });
    }
  }
  SolverOptions unless_too_late = options_;
  unless_too_late.abandoned = too_late;
  if (swapped_.offer(swapped_key(best), [&]() -> std::optional<std::optional<StartResult>> {
        std::optional<StartResult> swapped = swapped_end(problem_, best, unless_too_late);
        if (too_late()) return std::nullopt;
        return swapped;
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
    if (r != nullptr) ends.push_back(r == found ? best : *r);
  }
  std::optional<Point> unknown;
  const std::vector<Minimum> minima = distinct_minima(problem_, ends, [&](const Point& x) {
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
  const std::optional<GaussNewton> statistics = gauss_newton_.find(point_key(best.x));
  if (!statistics) return false;
  // The branches of the best point and of the minima within the threshold (once their
  // standard errors have grouped the ends), as assess_uncertainty asks for them; each held
  // fit is kept, so that a branch stopped here goes on from its last fit there.
  std::vector<Minimum> within;
  if (!unknown) {
    for (int m : minima_within_threshold(minima, best.f, dof_))
      within.push_back(minima[static_cast<std::size_t>(m)]);
  }
  const std::vector<ProfileStart> starts = profile_starts(problem_, best.x, best.f, within);
  const double best_sum_of_squares = starts.front().sum_of_squares;
  const HeldFitter fit_in_time = held_fitter(too_late);
  for (const ProfileBranch& b : profile_branches(problem_.lower, problem_.upper, starts.size(),
                                                 statistics->statistics.standard_error)) {
    const ProfileStart& begin = starts[static_cast<std::size_t>(b.start)];
    if (branches_.offer(branch_key(begin, best_sum_of_squares, b), [&] {
          return std::optional<ProfileBranchEnd>(walk_profile_branch(
              problem_.lower, problem_.upper, begin, best_sum_of_squares, dof_, b, fit_in_time));
        }))
      return true;
  }
  return false;
}

}  // namespace cellfit::least_squares
