// Profile-likelihood intervals, the Gauss-Newton statistics beside them and the verdicts they
// give, on problems whose answers are known in closed form: a linear model, where the profile
// interval is exactly the estimate +- 1.96 standard errors, and a model whose two minima are
// the same pair of values in either order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "cellfit/least_squares/gauss_newton.hpp"
#include "cellfit/least_squares/profile.hpp"
#include "cellfit/least_squares/verdicts.hpp"
#include "test_support.hpp"

namespace {

namespace ls = cellfit::least_squares;
using cellfit::testing::ExpectClose;
using ls::Point;

constexpr int kRows = 12;
constexpr int kDof = kRows - 5;

// Solves the n x n system M z = b (row-major) by elimination with partial pivoting.
std::vector<double> solve(std::vector<double> M, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::fabs(M[r * n + c]) > std::fabs(M[p * n + c])) p = r;
    }
    for (std::size_t k = 0; k < n; ++k) std::swap(M[c * n + k], M[p * n + k]);
    std::swap(b[c], b[p]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = M[r * n + c] / M[c * n + c];
      for (std::size_t k = c; k < n; ++k) M[r * n + k] -= f * M[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> z(n);
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t k = i + 1; k < n; ++k) s -= M[i * n + k] * z[k];
    z[i] = s / M[i * n + i];
  }
  return z;
}

// y = A theta + e with correlated columns and a fixed, noise-like e; r = y - A x.
struct LinearModel {
  double A[kRows][5] = {};
  double y[kRows] = {};

  LinearModel() {
    for (int i = 0; i < kRows; ++i) {
      const double t = i / static_cast<double>(kRows - 1);
      const double column[5] = {1.0, t, t * t, std::sin(3.0 * t), t + 0.3 * std::cos(5.0 * t)};
      for (int j = 0; j < 5; ++j) A[i][j] = column[j];
      const double truth[5] = {0.5, -1.0, 2.0, 0.7, 1.5};
      y[i] = 0.03 * std::sin(12.7 * i + 0.4);
      for (int j = 0; j < 5; ++j) y[i] += A[i][j] * truth[j];
    }
  }

  double sum_of_squares(const Point& x) const {
    double s = 0.0;
    for (int i = 0; i < kRows; ++i) {
      double r = y[i];
      for (int j = 0; j < 5; ++j) r -= A[i][j] * x[static_cast<std::size_t>(j)];
      s += r * r;
    }
    return s;
  }

  // The least-squares solution over the columns `free` with the others held at x.
  Point fit(Point x, const std::vector<int>& free) const {
    const std::size_t n = free.size();
    std::vector<double> M(n * n, 0.0), b(n, 0.0);
    for (int i = 0; i < kRows; ++i) {
      double rest = y[i];
      for (int j = 0; j < 5; ++j) {
        bool held = true;
        for (int f : free) held = held && f != j;
        if (held) rest -= A[i][j] * x[static_cast<std::size_t>(j)];
      }
      for (std::size_t a = 0; a < n; ++a) {
        b[a] += A[i][free[a]] * rest;
        for (std::size_t c = 0; c < n; ++c) M[a * n + c] += A[i][free[a]] * A[i][free[c]];
      }
    }
    const std::vector<double> z = solve(M, b);
    for (std::size_t a = 0; a < n; ++a) x[static_cast<std::size_t>(free[a])] = z[a];
    return x;
  }

  ls::HeldFitter fitter() const {
    return [this](int j, double value, const Point& warm) {
      std::vector<int> free;
      for (int k = 0; k < 5; ++k) {
        if (k != j) free.push_back(k);
      }
      Point x = warm;
      x[static_cast<std::size_t>(j)] = value;
      const Point fitted = fit(x, free);
      return ls::HeldFit{fitted, sum_of_squares(fitted), true, 0};
    };
  }
};

TEST(ProfileIntervals, LinearModelGivesTheEstimatePlusMinus196StandardErrors) {
  const LinearModel model;
  const Point best = model.fit(Point{}, {0, 1, 2, 3, 4});
  const double ss = model.sum_of_squares(best);

  // Gauss-Newton from the exact Jacobian J = -A: for a linear model its standard errors are
  // exact, and the profile interval is x_j +- sqrt(3.841459) SE_j.
  double r[kRows];
  double J[kRows * 5];
  for (int i = 0; i < kRows; ++i) {
    r[i] = model.y[i];
    for (int j = 0; j < 5; ++j) {
      r[i] -= model.A[i][j] * best[static_cast<std::size_t>(j)];
      J[i * 5 + j] = -model.A[i][j];
    }
  }
  const bool all_free[5] = {true, true, true, true, true};
  const ls::GaussNewton gn = ls::gauss_newton(r, J, kRows, all_free);
  ASSERT_TRUE(gn.available) << gn.unavailable_reason;
  ExpectClose(ss / kDof, gn.statistics.residual_variance, 1e-15, "s^2");
  const double* se = gn.statistics.standard_error;
  const double half = std::sqrt(ls::kChiSquare95);

  struct Case {
    const char* name;
    bool first_step_from_se;
    double upper_x3_in_se;  // the upper bound of x3, in standard errors above the estimate
  };
  const Case cases[] = {{"steps from the standard errors", true, 100.0},
                        {"steps from the bound widths", false, 100.0},
                        {"x3's upper bound inside the interval", true, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double lower[5], upper[5], step[5];
    for (int j = 0; j < 5; ++j) {
      lower[j] = best[static_cast<std::size_t>(j)] - 50.0 * se[j];
      upper[j] = best[static_cast<std::size_t>(j)] + 50.0 * se[j];
      step[j] = c.first_step_from_se ? se[j] : std::numeric_limits<double>::quiet_NaN();
    }
    upper[2] = best[2] + c.upper_x3_in_se * se[2];
    const ls::Profiles p =
        ls::profile_intervals(lower, upper, {{best, ss}}, kDof, step, model.fitter(), 2);
    EXPECT_FALSE(p.found_lower);
    for (int j = 0; j < 5; ++j) {
      SCOPED_TRACE("x" + std::to_string(j + 1));
      const auto at = static_cast<std::size_t>(j);
      const ls::ProfileInterval& in = p.intervals[at];
      // The signed root is linear: one interpolation lands on the crossing, to the rounding
      // of the held fits' normal equations (cond(A'A) eps, about 1e-9 here); a quadratic
      // interpolation error would be orders above.
      const double tolerance = 1e-7 * se[j];
      ExpectClose(best[at] - half * se[j], in.lower, tolerance, "lower end");
      const double upper_end =
          upper[j] < best[at] + half * se[j] ? upper[j] : best[at] + half * se[j];
      ExpectClose(upper_end, in.upper, tolerance, "upper end");
      EXPECT_FALSE(in.reaches_bound[0]);
      EXPECT_EQ(in.reaches_bound[1], upper[j] == upper_end);
      EXPECT_TRUE(in.complete);
      EXPECT_EQ(in.lower, p.best_mode[at].lower);
    }
    EXPECT_LE(p.held_fits, 10 * 16);
  }

  // Statistics never come from a failed evaluation.
  r[3] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(ls::gauss_newton(r, J, kRows, all_free).available);
}

// A branch whose held fits beyond an edge cannot be simulated, or stop at points that cannot
// be (the real solver's fit then ends where its trials failed, far above the profile): such a
// fit is no crossing. On the linear model the profile is known, so an end either lands on the
// exact crossing or stays inside, flagged.
TEST(ProfileIntervals, HeldFitsThatCannotBeSimulatedAreNoCrossing) {
  const LinearModel model;
  const Point best = model.fit(Point{}, {0, 1, 2, 3, 4});
  const double ss = model.sum_of_squares(best);
  double r[kRows];
  double J[kRows * 5];
  for (int i = 0; i < kRows; ++i) {
    r[i] = model.y[i];
    for (int j = 0; j < 5; ++j) {
      r[i] -= model.A[i][j] * best[static_cast<std::size_t>(j)];
      J[i * 5 + j] = -model.A[i][j];
    }
  }
  const bool all_free[5] = {true, true, true, true, true};
  const ls::GaussNewton gn = ls::gauss_newton(r, J, kRows, all_free);
  ASSERT_TRUE(gn.available);
  const double* se = gn.statistics.standard_error;
  const double half = std::sqrt(ls::kChiSquare95);
  constexpr int kProfiled = 1;                                // x2's upper branch meets the trouble
  const double edge = best[kProfiled] + 1.0 * se[kProfiled];  // inside the interval (1.96)
  const double too_high = ss + 3.0 * ls::kChiSquare95 * ss / kDof;

  enum class Kind { unevaluated, blocked, blocked_from_far };
  struct Case {
    const char* name;
    Kind kind;
    bool crossing_found;  // the exact crossing, else an end at the edge, flagged
  };
  const Case cases[] = {
      {"no point past the edge can be simulated", Kind::unevaluated, false},
      {"every fit past the edge stops blocked", Kind::blocked, false},
      // From a warm start more than half a standard error away the fit's path crosses the
      // region that cannot be simulated; from nearer it reaches the held minimum.
      {"fits blocked only from far warm starts", Kind::blocked_from_far, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ls::HeldFitter exact = model.fitter();
    const ls::HeldFitter fitter = [&](int j, double value, const Point& warm) {
      ls::HeldFit fit = exact(j, value, warm);
      const auto at = static_cast<std::size_t>(kProfiled);
      const bool far = std::fabs(value - warm[at]) > 0.5 * se[kProfiled];
      if (j != kProfiled || value <= edge || (c.kind == Kind::blocked_from_far && !far)) return fit;
      fit.evaluated = c.kind != Kind::unevaluated;
      fit.blocked = true;
      fit.sum_of_squares = too_high;
      return fit;
    };
    double lower[5], upper[5];
    for (int j = 0; j < 5; ++j) {
      lower[j] = best[static_cast<std::size_t>(j)] - 50.0 * se[j];
      upper[j] = best[static_cast<std::size_t>(j)] + 50.0 * se[j];
    }
    const ls::Profiles p = ls::profile_intervals(lower, upper, {{best, ss}}, kDof, se, fitter, 2);
    const ls::ProfileInterval& in = p.intervals[kProfiled];
    // The lower branch is untouched: exact to the rounding of the normal equations.
    ExpectClose(best[kProfiled] - half * se[kProfiled], in.lower, 1e-7 * se[kProfiled], "lower");
    if (c.crossing_found) {
      ExpectClose(best[kProfiled] + half * se[kProfiled], in.upper, 1e-7 * se[kProfiled], "upper");
      EXPECT_TRUE(in.complete);
      EXPECT_FALSE(in.unsimulable);
    } else {
      // The last good point, within the shortest step (1e-3 of the first, 2.35 SE) of the edge.
      EXPECT_LE(in.upper, edge);
      EXPECT_GE(in.upper, edge - 1e-2 * se[kProfiled]);
      EXPECT_FALSE(in.complete);
      EXPECT_TRUE(in.unsimulable);
      ls::Problem problem;
      for (int j = 0; j < 5; ++j) {
        problem.lower[j] = lower[j];
        problem.upper[j] = upper[j];
      }
      const auto verdicts = ls::parameter_verdicts(problem, best, {}, &p, se);
      EXPECT_EQ(verdicts[kProfiled], ls::Verdict::unsimulable);
      EXPECT_EQ(ls::verdict_text(verdicts[kProfiled]),
                "not determined: the cycle cannot be simulated beyond the interval");
      EXPECT_EQ(verdicts[0], ls::Verdict::determined);
    }
  }
}

// For a linear model the held minimum moves on a straight line with x_j, so a warm start on the
// line through two earlier points of the branch (or between the bracket's ends) is the held
// minimum itself: only each branch's first fit starts off it. A noisy statistic (a sine
// added to the linear model's, so that the bracket takes several refits) keeps the line.
TEST(ProfileIntervals, HeldFitsStartOnTheLineOfThePointsBefore) {
  const LinearModel model;
  const Point best = model.fit(Point{}, {0, 1, 2, 3, 4});
  const double ss = model.sum_of_squares(best);
  double lower[5], upper[5], step[5];
  for (int j = 0; j < 5; ++j) {
    lower[j] = best[static_cast<std::size_t>(j)] - 10.0;
    upper[j] = best[static_cast<std::size_t>(j)] + 10.0;
    step[j] = std::numeric_limits<double>::quiet_NaN();  // a twentieth of the width, 1.0
  }
  const ls::HeldFitter exact = model.fitter();
  std::vector<double> off;  // per fit, how far its warm start lay from its held minimum
  std::mutex lock;
  const ls::HeldFitter fitter = [&](int j, double value, const Point& warm) {
    ls::HeldFit fit = exact(j, value, warm);
    double distance = 0.0;
    for (std::size_t k = 0; k < 5; ++k)
      distance = std::fmax(distance, std::fabs(fit.x[k] - warm[k]));
    fit.sum_of_squares += 0.05 * ss * std::sin(7.0 * value) * std::sin(7.0 * value);
    const std::lock_guard<std::mutex> hold(lock);
    off.push_back(distance);
    return fit;
  };
  const ls::Profiles p = ls::profile_intervals(lower, upper, {{best, ss}}, kDof, step, fitter, 1);
  ASSERT_EQ(off.size(), static_cast<std::size_t>(p.held_fits));
  int away = 0;
  for (double d : off) away += d > 1e-9 ? 1 : 0;
  EXPECT_GT(p.held_fits, 2 * 10);  // the sine makes the branches refine
  EXPECT_EQ(away, 10) << "only the first fit of each of the 10 branches starts off the line";
}

// r = (x1 + x2 - 3, x1 x2 - 2, c): minima at (1, 2) and (2, 1), both with SS = c^2, and a
// barrier between them higher than the threshold. With x1 held at v the rest is linear in
// x2, so the held fit is exact: x2 = (3 + v) / (1 + v^2).
struct TwoModes {
  static constexpr double c = 0.05;
  static constexpr int dof = 1;  // s^2 = c^2: the barrier at v = 1.5 is 7.7 s^2

  static double sum_of_squares(double a, double b) {
    const double r1 = a + b - 3.0;
    const double r2 = a * b - 2.0;
    return r1 * r1 + r2 * r2 + c * c;
  }
  // sqrt((profile SS - SS_best) / s^2) of either parameter at v.
  static double root(double v) {
    const double other = (3.0 + v) / (1.0 + v * v);
    return std::sqrt((sum_of_squares(v, other) - c * c) / (c * c / dof));
  }
  static ls::HeldFitter fitter() {
    return [](int j, double value, const Point& warm) {
      Point x = warm;
      x[static_cast<std::size_t>(j)] = value;
      x[static_cast<std::size_t>(1 - j)] = (3.0 + value) / (1.0 + value * value);
      return ls::HeldFit{x, sum_of_squares(x[0], x[1]), true, 0};
    };
  }
  static ls::Problem problem() {
    ls::Problem p;
    p.upper[0] = 4.0;
    p.upper[1] = 4.0;  // x3..x5 fixed at 0
    return p;
  }
  static ls::Profiles profiles(const std::vector<ls::ProfileStart>& starts, int jobs) {
    const ls::Problem p = problem();
    const double step[5] = {0.1, 0.1, 0.0, 0.0, 0.0};
    return ls::profile_intervals(p.lower, p.upper, starts, dof, step, fitter(), jobs);
  }
};

TEST(ProfileIntervals, ASecondModeWithinTheThresholdWidensTheInterval) {
  const double ss = TwoModes::sum_of_squares(1.0, 2.0);
  const Point best = {1.0, 2.0, 0.0, 0.0, 0.0};
  const Point other = {2.0, 1.0, 0.0, 0.0, 0.0};
  const ls::Profiles p = TwoModes::profiles({{best, ss}, {other, ss}}, 2);
  const double target = std::sqrt(ls::kChiSquare95);
  for (int j = 0; j < 2; ++j) {
    SCOPED_TRACE("x" + std::to_string(j + 1));
    const auto at = static_cast<std::size_t>(j);
    const ls::ProfileInterval& in = p.intervals[at];
    const ls::ProfileInterval& own = p.best_mode[at];
    EXPECT_LT(in.lower, 1.0);
    EXPECT_GT(in.upper, 2.0);
    // The best point's mode alone stops short of the barrier at 1.5.
    EXPECT_TRUE(j == 0 ? own.upper < 1.5 : own.lower > 1.5) << own.lower << " " << own.upper;
    // Each end where the closed-form profile crosses the threshold, to the root tolerance.
    EXPECT_NEAR(target, TwoModes::root(in.lower), 0.0201);
    EXPECT_NEAR(target, TwoModes::root(in.upper), 0.0201);
    EXPECT_NEAR(target, TwoModes::root(j == 0 ? own.upper : own.lower), 0.0201);
    EXPECT_TRUE(in.complete);
  }
  EXPECT_FALSE(p.found_lower);

  // The verdicts and the words agree: neither rate is "determined".
  const ls::Problem problem = TwoModes::problem();
  const double f = ss / TwoModes::dof;
  const std::vector<ls::Minimum> minima = {{best, f, 3}, {other, f, 2}};
  std::vector<ls::Minimum> within;
  for (int m : ls::minima_within_threshold(minima, f, TwoModes::dof))
    within.push_back(minima[static_cast<std::size_t>(m)]);
  ASSERT_EQ(within.size(), 2u);
  const auto verdicts = ls::parameter_verdicts(problem, best, within, &p, nullptr);
  EXPECT_EQ(verdicts[0], ls::Verdict::two_modes);
  EXPECT_EQ(verdicts[1], ls::Verdict::two_modes);
  EXPECT_EQ(verdicts[2], ls::Verdict::fixed);
  EXPECT_EQ(ls::verdict_text(verdicts[0]), "two modes within the threshold");
  cellfit::estimation::FitStatistics uncorrelated;
  for (int a = 0; a < 5; ++a) {
    uncorrelated.standard_error[a] = 0.1;
    for (int b = 0; b < 5; ++b) uncorrelated.correlation[a][b] = a == b ? 1.0 : 0.0;
  }
  const auto lines = ls::weak_directions(uncorrelated, verdicts, "");
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  EXPECT_EQ(text.find("by itself"), std::string::npos) << text;
  EXPECT_NE(text.find("x1 (-ln k_anode) differs between minima"), std::string::npos) << text;

  // Without the second minimum within the threshold (it is 5 s^2 higher) there is one mode.
  const std::vector<ls::Minimum> apart = {{best, f, 3}, {other, f * 6.0, 2}};
  EXPECT_EQ(ls::minima_within_threshold(apart, f, TwoModes::dof).size(), 1u);
}

TEST(ProfileIntervals, AHeldFitBelowTheBestPointIsReported) {
  // Claimed best point off the minimum: the profile's held fits find (1, 2) lower.
  const Point off = {1.0, 2.3, 0.0, 0.0, 0.0};
  const ls::Profiles p = TwoModes::profiles({{off, TwoModes::sum_of_squares(1.0, 2.3)}}, 1);
  EXPECT_TRUE(p.found_lower);
  EXPECT_LT(p.lowest_sum_of_squares, TwoModes::sum_of_squares(1.0, 2.3));
  EXPECT_NEAR(1.0, p.lowest[0], 0.2);
}

TEST(ProfileIntervals, ResultsDoNotDependOnTheNumberOfThreads) {
  const double ss = TwoModes::sum_of_squares(1.0, 2.0);
  const std::vector<ls::ProfileStart> starts = {{{1.0, 2.0, 0.0, 0.0, 0.0}, ss},
                                                {{2.0, 1.0, 0.0, 0.0, 0.0}, ss}};
  const ls::Profiles one = TwoModes::profiles(starts, 1);
  for (int jobs : {2, 3, 8}) {
    SCOPED_TRACE(jobs);
    const ls::Profiles many = TwoModes::profiles(starts, jobs);
    for (std::size_t j = 0; j < 5; ++j) {
      EXPECT_EQ(one.intervals[j].lower, many.intervals[j].lower);
      EXPECT_EQ(one.intervals[j].upper, many.intervals[j].upper);
      EXPECT_EQ(one.best_mode[j].upper, many.best_mode[j].upper);
    }
    EXPECT_EQ(one.lowest, many.lowest);
    EXPECT_EQ(one.held_fits, many.held_fits);
  }
}

TEST(ParameterVerdicts, FollowTheIntervalsAndTheWordsAgree) {
  // One free parameter (x3) and uncorrelated statistics: the verdict comes from its interval
  // alone, and only "determined" lets the text say that the data determine it.
  ls::Problem problem;
  problem.lower[2] = 1.0;
  problem.upper[2] = 1.6;
  const Point best = {0.0, 0.0, 1.3, 0.0, 0.0};
  cellfit::estimation::FitStatistics uncorrelated;
  for (int a = 0; a < 5; ++a) {
    uncorrelated.standard_error[a] = 0.01;
    for (int b = 0; b < 5; ++b) uncorrelated.correlation[a][b] = a == b ? 1.0 : 0.0;
  }
  struct Case {
    const char* name;
    ls::ProfileInterval interval;
    bool profiles;
    ls::Verdict verdict;
    bool by_itself;
  };
  const Case cases[] = {
      {"inside the bounds",
       {1.28, 1.32, {false, false}, true},
       true,
       ls::Verdict::determined,
       true},
      {"reaches the lower bound",
       {1.0, 1.32, {true, false}, true},
       true,
       ls::Verdict::reaches_bound,
       false},
      {"profile stopped",
       {1.28, 1.32, {false, false}, false},
       true,
       ls::Verdict::profile_stopped,
       false},
      {"no intervals", {}, false, ls::Verdict::not_assessed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ls::Profiles profiles;
    profiles.intervals[2] = c.interval;
    profiles.best_mode[2] = c.interval;
    const auto verdicts = ls::parameter_verdicts(
        problem, best, {}, c.profiles ? &profiles : nullptr, uncorrelated.standard_error);
    EXPECT_EQ(verdicts[2], c.verdict);
    EXPECT_EQ(verdicts[0], ls::Verdict::fixed);
    std::string text;
    for (const auto& line : ls::weak_directions(uncorrelated, verdicts, "")) text += line + "\n";
    EXPECT_EQ(text.find("by itself") != std::string::npos, c.by_itself) << text;
  }
}

}  // namespace
