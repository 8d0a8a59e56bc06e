#include "cellfit/least_squares/profile.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include "cellfit/least_squares/solver.hpp"

namespace cellfit::least_squares {
namespace {

using Branch = ProfileBranch;
using BranchEnd = ProfileBranchEnd;

// One point of a branch: its distance from the start along the side, the signed root of the
// threshold statistic minus its target, and the re-fitted point (the next fit's warm start).
struct ProfilePoint {
  double t = 0.0;
  double g = 0.0;
  Point x = {};
};

class BranchWalk {
 public:
  BranchWalk(const double* lower, const double* upper, const ProfileStart& from,
             double best_sum_of_squares, double variance, const Branch& branch, double first_step,
             const HeldFitter& fitter, const ProfileOptions& options)
      : lower_(lower),
        upper_(upper),
        from_(from),
        best_(best_sum_of_squares),
        variance_(variance),
        j_(branch.j),
        side_(branch.side),
        limit_(branch.side > 0 ? upper[branch.j] : lower[branch.j]),
        room_(std::fabs(limit_ - from.x[static_cast<std::size_t>(branch.j)])),
        target_(std::sqrt(options.level)),
        first_step_(first_step),
        fitter_(fitter),
        options_(options) {
    end_.lowest = from.x;
    end_.lowest_sum_of_squares = from.sum_of_squares;
  }

  BranchEnd run() {
    ProfilePoint inside{0.0, root(from_.sum_of_squares) - target_, from_.x};
    if (room_ == 0.0) return at_bound();
    ProfilePoint outside;
    ProfilePoint before = inside;  // the point before `inside` on the branch
    if (!bracket(inside, outside, before)) return end_;
    refine(inside, outside);
    return end_;
  }

 private:
  // sqrt((SS - SS_best) / s^2): for a linear model a linear function of x_j on each side.
  double root(double sum_of_squares) const {
    return std::sqrt(std::fmax(0.0, sum_of_squares - best_) / variance_);
  }

  double value_at(double t) const {
    return t >= room_ ? limit_ : from_.x[static_cast<std::size_t>(j_)] + side_ * t;
  }

  // The point on the line through a and b (a.t != b.t) at t, inside the bounds.
  Point on_line(const ProfilePoint& a, const ProfilePoint& b, double t) const {
    Point x = a.x;
    const double share = (t - a.t) / (b.t - a.t);
    for (int k = 0; k < kParameterCount; ++k) {
      const auto at = static_cast<std::size_t>(k);
      x[at] = std::clamp(a.x[at] + share * (b.x[at] - a.x[at]), lower_[k], upper_[k]);
    }
    return x;
  }

  // Where the held minimum at t is expected beyond `inside`: on the line through `before`
  // and `inside`; from the start, at `inside` with x_j moved.
  Point predicted(const ProfilePoint& before, const ProfilePoint& inside, double t) const {
    return before.t != inside.t ? on_line(before, inside, t) : inside.x;
  }

  // The held fit at t from `warm`, and from `plain` (the last good point) when the cycle
  // cannot be simulated from `warm`. False when no point was evaluated, or the fit was
  // blocked at or above the threshold.
  bool fit_at(double t, const Point& warm, const Point& plain, ProfilePoint& point) {
    const double value = value_at(t);
    Point start = warm;
    start[static_cast<std::size_t>(j_)] = value;
    HeldFit fit = fitter_(j_, value, start);
    count(fit);
    if (!fit.evaluated && warm != plain) {
      start = plain;
      start[static_cast<std::size_t>(j_)] = value;
      fit = fitter_(j_, value, start);
      count(fit);
    }
    if (!fit.evaluated) return false;
    if (fit.sum_of_squares < end_.lowest_sum_of_squares) {
      end_.lowest = fit.x;
      end_.lowest_sum_of_squares = fit.sum_of_squares;
    }
    point = ProfilePoint{t, root(fit.sum_of_squares) - target_, fit.x};
    end_.samples.push_back(ProfileSample{
        value, std::fmax(0.0, fit.sum_of_squares - best_) / variance_, 0, fit.blocked});
    // A blocked fit's sum of squares bounds the profile from above: below the threshold it
    // still shows the point inside the interval, at or above it it shows nothing.
    return !(fit.blocked && point.g >= 0.0);
  }

  void count(const HeldFit& fit) {
    ++end_.fits;
    end_.simulations += fit.simulations;
  }

  BranchEnd at_bound() {
    end_.end = limit_;
    end_.reaches_bound = true;
    return end_;
  }

  BranchEnd stopped(const ProfilePoint& last, bool unsimulable) {
    end_.end = value_at(last.t);
    end_.complete = false;
    end_.unsimulable = unsimulable;
    return end_;
  }

  // Steps out until the statistic crosses the threshold (outside.g >= 0) or the bound is
  // reached below it. Returns false when the branch ended without a crossing.
  bool bracket(ProfilePoint& inside, ProfilePoint& outside, ProfilePoint& before) {
    double step = first_step_;
    bool failed = false;  // the last fit could not be simulated, or was blocked at the threshold
    for (;;) {
      if (end_.fits >= options_.max_points) {
        stopped(inside, failed);
        return false;
      }
      const double t = std::fmin(inside.t + step, room_);
      ProfilePoint point;
      failed = !fit_at(t, predicted(before, inside, t), inside.x, point);
      if (failed) {
        // The cycle cannot be simulated there, or the fit was stopped by points where it
        // cannot: approach from the last good point in smaller steps, whose warm starts lie
        // nearer the held minimum. The interval cannot be said to reach beyond the edge.
        step *= 0.25;
        if (step < 1.0e-3 * first_step_) {
          stopped(inside, true);
          return false;
        }
        continue;
      }
      if (point.g >= 0.0) {
        outside = point;
        return true;
      }
      if (t >= room_) {
        at_bound();
        return false;
      }
      // Aim a fifth beyond the crossing the last two points predict, so that the next point
      // likely brackets it closely; at most four times the last step, at least a quarter.
      const double slope = (point.g - inside.g) / (point.t - inside.t);
      const double aimed = slope > 0.0 ? -1.2 * point.g / slope : 4.0 * step;
      step = std::clamp(aimed, 0.25 * step, 4.0 * step);
      before = inside;
      inside = point;
    }
  }

  // Regula falsi with the Illinois modification on the bracket [inside, outside]; each fit
  // starts on the line between the bracket's ends, which lie in the valley of the branch. The
  // crossing is located once its statistic is within the root tolerance, or the bracket's
  // statistics are (the crossing interpolated between them then is too).
  void refine(ProfilePoint inside, ProfilePoint outside) {
    int kept = 0;  // which end was kept twice in a row: -1 inside, +1 outside
    double g_inside = inside.g;
    double g_outside = outside.g;
    while (end_.fits < options_.max_points) {
      if (outside.g - inside.g <= options_.root_tolerance) break;
      // At the floor of a noise-free fit the statistic is rounding noise: the bracket closes
      // to neighbouring values of x_j, beyond which nothing can be located.
      const double a = value_at(inside.t);
      const double b = value_at(outside.t);
      if (a == b || std::nextafter(a, b) == b) break;
      const double t =
          inside.t + (0.0 - g_inside) * (outside.t - inside.t) / (g_outside - g_inside);
      ProfilePoint point;
      if (!fit_at(t, on_line(inside, outside, t), inside.x, point)) break;
      if (std::fabs(point.g) <= options_.root_tolerance) {
        end_.end = value_at(t);
        return;
      }
      if (point.g < 0.0) {
        inside = point;
        g_inside = point.g;
        if (kept == -1) g_outside *= 0.5;
        kept = -1;
      } else {
        outside = point;
        g_outside = point.g;
        if (kept == 1) g_inside *= 0.5;
        kept = 1;
      }
    }
    // Out of points, or located: the crossing interpolated on the last bracket.
    end_.end =
        value_at(inside.t + (0.0 - inside.g) * (outside.t - inside.t) / (outside.g - inside.g));
  }

  const double* lower_;
  const double* upper_;
  const ProfileStart& from_;
  const double best_;
  const double variance_;
  const int j_;
  const int side_;
  const double limit_;
  const double room_;
  const double target_;
  const double first_step_;
  const HeldFitter& fitter_;
  const ProfileOptions& options_;
  BranchEnd end_;
};

// Runs task(i) for i = 0..count-1 on `jobs` threads; the first exception is rethrown after
// every thread has ended, and no task begins after it.
template <typename Task>
void run_parallel(std::size_t count, int jobs, const Task& task) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::mutex lock;  // guards error
  const auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        task(i);
      } catch (...) {
        next.store(count);
        const std::lock_guard<std::mutex> hold(lock);
        if (!error) error = std::current_exception();
      }
    }
  };
  const auto threads = std::min(static_cast<std::size_t>(std::max(1, jobs)), count);
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
    for (auto& w : workers) w.join();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace

std::vector<ProfileBranch> profile_branches(const double* lower, const double* upper,
                                            std::size_t starts, const double* first_step,
                                            const ProfileOptions& options) {
  std::vector<ProfileBranch> branches;
  for (std::size_t s = 0; s < starts; ++s) {
    for (int j = 0; j < kParameterCount; ++j) {
      if (lower[j] == upper[j]) continue;
      // From a standard error, the first point is aimed a fifth beyond the crossing a
      // quadratic profile would have, so that it usually brackets the crossing at once.
      const double se = first_step[j];
      const double step = std::isfinite(se) && se > 0.0
                              ? 1.2 * std::sqrt(options.level) * se
                              : options.bound_fraction * (upper[j] - lower[j]);
      branches.push_back(ProfileBranch{static_cast<int>(s), j, -1, step});
      branches.push_back(ProfileBranch{static_cast<int>(s), j, 1, step});
    }
  }
  return branches;
}

ProfileBranchEnd walk_profile_branch(const double* lower, const double* upper,
                                     const ProfileStart& from, double best_sum_of_squares, int dof,
                                     const ProfileBranch& branch, const HeldFitter& fitter,
                                     const ProfileOptions& options) {
  BranchWalk walk(lower, upper, from, best_sum_of_squares, best_sum_of_squares / dof, branch,
                  branch.first_step, fitter, options);
  return walk.run();
}

Profiles profile_intervals(const double* lower, const double* upper,
                           const std::vector<ProfileStart>& starts, int dof,
                           const double* first_step, const HeldFitter& fitter, int jobs,
                           const ProfileOptions& options, const BranchWalker& walker) {
  const ProfileStart& best = starts.front();
  const double variance = best.sum_of_squares / dof;
  Profiles result;
  result.lowest = best.x;
  result.lowest_sum_of_squares = best.sum_of_squares;

  const std::vector<Branch> branches =
      profile_branches(lower, upper, starts.size(), first_step, options);
  std::vector<BranchEnd> ends(branches.size());
  run_parallel(branches.size(), jobs, [&](std::size_t i) {
    const Branch& b = branches[i];
    const ProfileStart& from = starts[static_cast<std::size_t>(b.start)];
    const auto walk = [&] {
      return walk_profile_branch(lower, upper, from, best.sum_of_squares, dof, b, fitter, options);
    };
    ends[i] = walker ? walker(from, best.sum_of_squares, b, walk) : walk();
  });

  for (int j = 0; j < kParameterCount; ++j) {
    const double at = best.x[static_cast<std::size_t>(j)];
    for (auto* interval : {&result.intervals[static_cast<std::size_t>(j)],
                           &result.best_mode[static_cast<std::size_t>(j)]}) {
      *interval = ProfileInterval{at, at, {false, false}, true};
    }
  }
  // Combined in the order of the branches, so that ties resolve the same for any jobs.
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const Branch& b = branches[i];
    const BranchEnd& e = ends[i];
    result.held_fits += e.fits;
    result.simulations += e.simulations;
    if (e.lowest_sum_of_squares < result.lowest_sum_of_squares) {
      result.lowest = e.lowest;
      result.lowest_sum_of_squares = e.lowest_sum_of_squares;
    }
    const auto j = static_cast<std::size_t>(b.j);
    for (ProfileInterval* interval : {&result.intervals[j], &result.best_mode[j]}) {
      if (interval == &result.best_mode[j] && b.start != 0) continue;
      if (b.side < 0) {
        if (e.end < interval->lower) interval->lower = e.end;
        interval->reaches_bound[0] = interval->reaches_bound[0] || e.reaches_bound;
      } else {
        if (e.end > interval->upper) interval->upper = e.end;
        interval->reaches_bound[1] = interval->reaches_bound[1] || e.reaches_bound;
      }
      interval->complete = interval->complete && e.complete;
      interval->unsimulable = interval->unsimulable || e.unsimulable;
    }
  }
  for (int j = 0; j < kParameterCount; ++j) {
    if (lower[j] == upper[j]) continue;
    const auto at = static_cast<std::size_t>(j);
    std::vector<ProfileSample>& samples = result.samples[at];
    for (std::size_t s = 0; s < starts.size(); ++s) {
      const double statistic = std::fmax(0.0, starts[s].sum_of_squares - best.sum_of_squares);
      samples.push_back(ProfileSample{starts[s].x[at], statistic / variance, static_cast<int>(s)});
    }
    for (std::size_t i = 0; i < branches.size(); ++i) {
      if (branches[i].j != j) continue;
      for (ProfileSample sample : ends[i].samples) {
        sample.start = branches[i].start;
        samples.push_back(sample);
      }
    }
    std::stable_sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) {
      return a.start != b.start ? a.start < b.start : a.x < b.x;
    });
  }
  result.found_lower = (best.sum_of_squares - result.lowest_sum_of_squares) / variance > 0.01;
  return result;
}

HeldFitter held_fitter(const Problem& problem, const std::function<bool()>& abandoned) {
  // A warm start is near its minimum already: a search at looser tolerances would move it to
  // that of the looser criterion and back (on the bundled example the intervals cost twice
  // the simulations with it).
  SolverOptions options;
  options.search_relative_tolerance = 0.0;
  options.abandoned = abandoned;
  return [&problem, options](int j, double value, const Point& warm) {
    Problem held = problem;
    held.lower[j] = value;
    held.upper[j] = value;
    const StartResult r = solve_start(held, warm, options);
    HeldFit fit;
    fit.x = r.x;
    fit.evaluated = r.f < estimation::kPenaltyCriterion;
    fit.simulations = r.simulations;
    fit.sum_of_squares = r.f * static_cast<double>(problem.residual_count() - kParameterCount);
    fit.blocked = r.failed_simulations > 0;
    return fit;
  };
}

}  // namespace cellfit::least_squares
