// The optimizer end to end, driven through its reverse-communication protocol by a loop that
// evaluates the way the estimation driver does: on modes 1, -1 and -2 the function, the
// constraints and their gradients at the x the optimizer placed there; 0 stops; any other
// mode is passed back unchanged.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "../../sqp/src/sqp_internal.hpp"
#include "cellfit/sqp.hpp"
#include "test_support.hpp"

namespace cellfit::sqp {
namespace {

using cellfit::testing::ExpectClose;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Problem {
  int n = 0;
  int m = 0;
  int meq = 0;
  std::function<double(const std::vector<double>&)> f;
  std::function<void(const std::vector<double>&, double*)> gradient;
  // Constraint values cv(1..m) and the Jacobian row by row: jacobian(x, j, row) fills
  // dc_j/dx_i into row[i - 1].
  std::function<void(const std::vector<double>&, double*)> constraints = [](auto&, double*) {};
  std::function<void(const std::vector<double>&, int, double*)> jacobian = [](auto&, int, double*) {
  };
};

struct RunResult {
  int mode = 0;
  int iter = 0;
  int calls = 0;
  int evaluations = 0;
  double acc = 0.0;
  std::vector<int> modes;
  std::vector<double> x;
  double f = 0.0;
};

struct Arrays {
  std::vector<double> x, g, a, cv;
  double f = 0.0;
};

void Evaluate(const Problem& p, int la, Arrays& arrays) {
  arrays.f = p.f(arrays.x);
  p.gradient(arrays.x, arrays.g.data());
  p.constraints(arrays.x, arrays.cv.data());
  std::vector<double> row(static_cast<size_t>(p.n));
  for (int j = 1; j <= p.m; ++j) {
    p.jacobian(arrays.x, j, row.data());
    for (int i = 1; i <= p.n; ++i) {
      arrays.a[static_cast<size_t>((j - 1) + (i - 1) * la)] = row[static_cast<size_t>(i - 1)];
    }
  }
}

RunResult Minimize(const Problem& p, std::vector<double> x, const std::vector<double>& xl,
                   const std::vector<double>& xu, double acc = 1e-9, int iteration_limit = 1000,
                   int max_calls = 5000) {
  const int la = std::max(1, p.m);
  const int len_w = detail::required_real_workspace(p.m, p.meq, la, p.n);
  const int len_jw = detail::required_integer_workspace(p.m, p.meq, p.n);
  Arrays arrays{x, std::vector<double>(static_cast<size_t>(p.n + 1)),
                std::vector<double>(static_cast<size_t>(la * (p.n + 1))),
                std::vector<double>(static_cast<size_t>(la))};
  std::vector<double> w(static_cast<size_t>(len_w));
  std::vector<int> jw(static_cast<size_t>(len_jw));
  RunResult run;
  run.iter = iteration_limit;
  run.acc = acc;
  Evaluate(p, la, arrays);
  run.evaluations = 1;
  int mode = 0;
  while (run.calls < max_calls) {
    sqp_minimize(p.m, p.meq, la, p.n, arrays.x.data(), xl.data(), xu.data(), arrays.f,
                 arrays.cv.data(), arrays.g.data(), arrays.a.data(), run.acc, run.iter, mode,
                 w.data(), len_w, jw.data(), len_jw);
    ++run.calls;
    run.modes.push_back(mode);
    if (mode == 1 || mode == -1 || mode == -2) {
      Evaluate(p, la, arrays);
      ++run.evaluations;
    } else if (mode == 0) {
      break;
    }
  }
  run.mode = mode;
  run.x = arrays.x;
  run.f = arrays.f;
  return run;
}

// sum_i weight_i (x_i - c_i)^2.
Problem WeightedQuadratic(std::vector<double> weight, std::vector<double> c) {
  Problem p;
  p.n = static_cast<int>(c.size());
  p.f = [=](const std::vector<double>& x) {
    double sum = 0.0;
    for (size_t i = 0; i < c.size(); ++i) sum += weight[i] * (x[i] - c[i]) * (x[i] - c[i]);
    return sum;
  };
  p.gradient = [=](const std::vector<double>& x, double* g) {
    for (size_t i = 0; i < c.size(); ++i) g[i] = 2.0 * weight[i] * (x[i] - c[i]);
  };
  return p;
}

// The run stops once an accepted step changes f by less than acc (or is shorter than acc).
// The checks below therefore ask for f - f* < acc and derive the accuracy of x from it: a
// term w (x_i - c_i)^2 of f bounds |x_i - c_i| by sqrt(acc / w); a variable held on its bound
// by a gradient of magnitude gamma lies within acc / gamma of it.
constexpr double kAcc = 1e-9;

TEST(SqpMinimize, QuadraticWithTheMinimizerInsideTheBounds) {
  const Problem p = WeightedQuadratic({1.0, 4.0, 0.25}, {0.5, -1.0, 2.0});
  const RunResult run = Minimize(p, {3.0, 3.0, -3.0}, {-5, -5, -5}, {5, 5, 5});
  ASSERT_EQ(run.mode, 0);
  EXPECT_LT(run.f, kAcc);
  ExpectClose(0.5, run.x[0], std::sqrt(kAcc / 1.0), "x1");
  ExpectClose(-1.0, run.x[1], std::sqrt(kAcc / 4.0), "x2");
  ExpectClose(2.0, run.x[2], std::sqrt(kAcc / 0.25), "x3");
  EXPECT_LT(run.iter, 20);  // 9 measured
}

TEST(SqpMinimize, QuadraticWithTheMinimizerOutsideTheBoundsEndsOnTheBound) {
  const Problem p = WeightedQuadratic({1.0, 2.0}, {3.0, -4.0});
  const RunResult run = Minimize(p, {0.0, 0.0}, {-1.0, -2.0}, {1.0, 2.0});
  ASSERT_EQ(run.mode, 0);
  // x = x0 + (bound - x0) is the bound to within one rounding of the addition.
  ExpectClose(1.0, run.x[0], 4 * std::numeric_limits<double>::epsilon(), "x1");
  ExpectClose(-2.0, run.x[1], 8 * std::numeric_limits<double>::epsilon(), "x2");
}

// With the identity as first Hessian, f = 1/2 |x - c|^2 is solved by the first step: the
// full step is accepted after one evaluation (mode 1), the gradient is requested (-1), and
// the next iteration finds g = 0 (mode 0).
TEST(SqpMinimize, FullStepAcceptedAfterOneEvaluation) {
  const Problem p = WeightedQuadratic({0.5, 0.5}, {1.0, 2.0});
  const RunResult run = Minimize(p, {0.0, 0.0}, {-5, -5}, {5, 5});
  EXPECT_EQ(run.modes, (std::vector<int>{1, -1, 0}));
  EXPECT_EQ(run.iter, 2);
  ExpectClose(1.0, run.x[0], 1e-15, "x1");
  ExpectClose(2.0, run.x[1], 1e-15, "x2");
}

TEST(SqpMinimize, RosenbrockFromTheClassicalStart) {
  Problem p;
  p.n = 2;
  p.f = [](const std::vector<double>& x) {
    return 100.0 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1.0 - x[0]) * (1.0 - x[0]);
  };
  p.gradient = [](const std::vector<double>& x, double* g) {
    g[0] = -400.0 * x[0] * (x[1] - x[0] * x[0]) - 2.0 * (1.0 - x[0]);
    g[1] = 200.0 * (x[1] - x[0] * x[0]);
  };
  const RunResult run = Minimize(p, {-1.2, 1.0}, {-10.0, -10.0}, {10.0, 10.0});
  ASSERT_EQ(run.mode, 0);
  EXPECT_LT(run.f, kAcc);
  // Near (1, 1), f ~ d' H d / 2 with the smallest Hessian eigenvalue 0.399.
  const double radius = std::sqrt(2.0 * kAcc / 0.399);
  ExpectClose(1.0, run.x[0], radius, "x1");
  ExpectClose(1.0, run.x[1], radius, "x2");
  EXPECT_LT(run.iter, 100);  // 37 measured
}

// f = (x1 - 2)^2 + (x2 + 3)^2 + (x3 - x1 / 4)^2 + d4^2 + d4^4 (d4 = x4 - 1/2) on [0, 1]^4:
// the gradient pushes x1 up (2 (1 - 2) - (x3 - 1/4) / 2 < 0) and x2 down, so x1 = 1, x2 = 0,
// x3 = 1/4, x4 = 1/2 and f* = 10. Every term is at its minimum there, so f - f* < acc gives
// 1 - x1 < acc / 2 (slope 2), x2 < acc / 6 (slope 6), |x3 - x1/4| and |d4| < sqrt(acc).
TEST(SqpMinimize, SeveralActiveBounds) {
  Problem p;
  p.n = 4;
  p.f = [](const std::vector<double>& x) {
    const double d3 = x[2] - x[0] / 4.0;
    const double d4 = x[3] - 0.5;
    return (x[0] - 2.0) * (x[0] - 2.0) + (x[1] + 3.0) * (x[1] + 3.0) + d3 * d3 + d4 * d4 +
           d4 * d4 * d4 * d4;
  };
  p.gradient = [](const std::vector<double>& x, double* g) {
    const double d3 = x[2] - x[0] / 4.0;
    const double d4 = x[3] - 0.5;
    g[0] = 2.0 * (x[0] - 2.0) - d3 / 2.0;
    g[1] = 2.0 * (x[1] + 3.0);
    g[2] = 2.0 * d3;
    g[3] = 2.0 * d4 + 4.0 * d4 * d4 * d4;
  };
  const RunResult run = Minimize(p, {0.5, 0.5, 0.5, 0.9}, {0, 0, 0, 0}, {1, 1, 1, 1});
  ASSERT_EQ(run.mode, 0);
  EXPECT_LT(run.f - 10.0, kAcc);
  ExpectClose(1.0, run.x[0], kAcc / 2.0, "x1 on its upper bound");
  ExpectClose(0.0, run.x[1], kAcc / 6.0, "x2 on its lower bound");
  ExpectClose(0.25, run.x[2], std::sqrt(kAcc) + kAcc, "x3");
  ExpectClose(0.5, run.x[3], std::sqrt(kAcc), "x4");
}

// min (x1 - 2)^2 + (x2 - 1)^2 subject to 1 - x1^2 - x2^2 >= 0: the projection of p = (2, 1)
// onto the unit disc, x = p / |p|, f* = (|p| - 1)^2. On the circle f - f* ~ |p| phi^2 for an
// angle phi off the solution, so f - f* < acc puts x within sqrt(acc / |p|) of it.
TEST(SqpMinimize, GeneralInequalityConstraint) {
  Problem p;
  p.n = 2;
  p.m = 1;
  p.f = [](const std::vector<double>& x) {
    return (x[0] - 2.0) * (x[0] - 2.0) + (x[1] - 1.0) * (x[1] - 1.0);
  };
  p.gradient = [](const std::vector<double>& x, double* g) {
    g[0] = 2.0 * (x[0] - 2.0);
    g[1] = 2.0 * (x[1] - 1.0);
  };
  p.constraints = [](const std::vector<double>& x, double* cv) {
    cv[0] = 1.0 - x[0] * x[0] - x[1] * x[1];
  };
  p.jacobian = [](const std::vector<double>& x, int, double* row) {
    row[0] = -2.0 * x[0];
    row[1] = -2.0 * x[1];
  };
  const RunResult run = Minimize(p, {0.0, 0.0}, {kNaN, kNaN}, {kNaN, kNaN});
  ASSERT_EQ(run.mode, 0);
  const double norm_p = std::sqrt(5.0);
  EXPECT_LT(run.x[0] * run.x[0] + run.x[1] * run.x[1] - 1.0, kAcc) << "violation";
  ExpectClose((norm_p - 1.0) * (norm_p - 1.0), run.f, kAcc, "f");
  const double radius = std::sqrt(kAcc / norm_p);
  ExpectClose(2.0 / norm_p, run.x[0], radius, "x1");
  ExpectClose(1.0 / norm_p, run.x[1], radius, "x2");
}

// min x1^2 + x2^2 + x3^2 subject to x1 x2 x3 = 1 (nonlinear equality), bounds x >= 0.1:
// by AM-GM the minimum is x = (1, 1, 1), multiplier 2. The Lagrangian's Hessian on the
// tangent plane is 4 I, so f - f* ~ 2 |d|^2 there: |d| < sqrt(acc / 2) when f - f* < acc.
TEST(SqpMinimize, NonlinearEqualityConstraint) {
  Problem p;
  p.n = 3;
  p.m = 1;
  p.meq = 1;
  p.f = [](const std::vector<double>& x) { return x[0] * x[0] + x[1] * x[1] + x[2] * x[2]; };
  p.gradient = [](const std::vector<double>& x, double* g) {
    for (int i = 0; i < 3; ++i) g[i] = 2.0 * x[static_cast<size_t>(i)];
  };
  p.constraints = [](const std::vector<double>& x, double* cv) {
    cv[0] = x[0] * x[1] * x[2] - 1.0;
  };
  p.jacobian = [](const std::vector<double>& x, int, double* row) {
    row[0] = x[1] * x[2];
    row[1] = x[0] * x[2];
    row[2] = x[0] * x[1];
  };
  const RunResult run = Minimize(p, {2.0, 0.5, 1.5}, {0.1, 0.1, 0.1}, {kNaN, kNaN, kNaN});
  ASSERT_EQ(run.mode, 0);
  EXPECT_LT(std::fabs(run.x[0] * run.x[1] * run.x[2] - 1.0), kAcc) << "violation";
  ExpectClose(3.0, run.f, kAcc, "f");
  for (int i = 0; i < 3; ++i) {
    ExpectClose(1.0, run.x[static_cast<size_t>(i)], std::sqrt(kAcc / 2.0), "x");
  }
}

// min (x1 - 1)^2 + x2^2 subject to x1^2 + x2^2 - 4 >= 0 within |x_i| <= 10: the nearest
// point of the outside of the circle to (1, 0) is x = (2, 0), f* = 1. At the start (0.1, 0)
// the linearization -3.99 + 0.2 s1 >= 0 needs s1 >= 19.95 but the bound allows 9.9: the
// first step comes from the relaxed (augmented) subproblem.
TEST(SqpMinimize, InconsistentLinearizationIsRelaxed) {
  Problem p;
  p.n = 2;
  p.m = 1;
  p.f = [](const std::vector<double>& x) { return (x[0] - 1.0) * (x[0] - 1.0) + x[1] * x[1]; };
  p.gradient = [](const std::vector<double>& x, double* g) {
    g[0] = 2.0 * (x[0] - 1.0);
    g[1] = 2.0 * x[1];
  };
  p.constraints = [](const std::vector<double>& x, double* cv) {
    cv[0] = x[0] * x[0] + x[1] * x[1] - 4.0;
  };
  p.jacobian = [](const std::vector<double>& x, int, double* row) {
    row[0] = 2.0 * x[0];
    row[1] = 2.0 * x[1];
  };
  const RunResult run = Minimize(p, {0.1, 0.0}, {-10.0, -10.0}, {10.0, 10.0});
  ASSERT_EQ(run.mode, 0);
  EXPECT_LT(4.0 - run.x[0] * run.x[0] - run.x[1] * run.x[1], kAcc) << "violation";
  ExpectClose(1.0, run.f, kAcc, "f");
  ExpectClose(2.0, run.x[0], 1e-4, "x1");
  ExpectClose(0.0, run.x[1], 1e-4, "x2");
}

// Without bounds and constraints the subproblem is an unconstrained least-squares problem.
TEST(SqpMinimize, NoBoundsAtAll) {
  const Problem p = WeightedQuadratic({3.0, 0.5}, {-7.0, 11.0});
  const RunResult run = Minimize(p, {1.0, 1.0}, {kNaN, kNaN}, {kNaN, kNaN});
  ASSERT_EQ(run.mode, 0);
  EXPECT_LT(run.f, kAcc);
  ExpectClose(-7.0, run.x[0], std::sqrt(kAcc / 3.0), "x1");
  ExpectClose(11.0, run.x[1], std::sqrt(kAcc / 0.5), "x2");
}

// The estimation driver's exact configuration: n = 5, m = meq = 0, la = 1, acc = 1e-9,
// iter = 1000, len_w = 411, len_jw = 12, g of 6 and a of 1 x 6. The function is a shifted
// weighted quadratic plus terms that vanish to second order at c: (x1 - c1)^2 (x2 - c2)^2 and
// exp(d4) - 1 - d4; c5 = 3 lies above its upper bound 2. So x* = (c1..c4, 2) with f* = 2;
// f - f* < acc bounds |x_i - c_i| by sqrt(acc / w_i) and 2 - x5 by acc / 4 (slope 4).
TEST(SqpMinimize, DriverConfigurationWithOneActiveBound) {
  const double c[5] = {4.0, 9.0, 0.35, 20.0, 3.0};
  const double weight[5] = {1.0, 0.5, 30.0, 0.2, 2.0};
  auto f = [&](const double* x) {
    double sum = 0.0;
    for (int i = 0; i < 5; ++i) sum += weight[i] * (x[i] - c[i]) * (x[i] - c[i]);
    const double d1 = x[0] - c[0], d2 = x[1] - c[1], d4 = x[3] - c[3];
    return sum + d1 * d1 * d2 * d2 + std::exp(d4) - 1.0 - d4;
  };
  auto gradient = [&](const double* x, double* g) {
    for (int i = 0; i < 5; ++i) g[i] = 2.0 * weight[i] * (x[i] - c[i]);
    const double d1 = x[0] - c[0], d2 = x[1] - c[1], d4 = x[3] - c[3];
    g[0] += 2.0 * d1 * d2 * d2;
    g[1] += 2.0 * d1 * d1 * d2;
    g[3] += std::exp(d4) - 1.0;
  };

  int m = 0, meq = 0, la = 1, n = 5;
  double x[5] = {3.0, 10.0, 0.3, 19.0, 1.0};
  const double xl[5] = {1.0, 5.0, 0.1, 15.0, 0.5};
  const double xu[5] = {6.0, 12.0, 0.6, 25.0, 2.0};
  double fx = 0.0, cv[1] = {0.0}, g[6] = {}, a[6] = {};
  double acc = 1.0e-9;
  int iter = 1000;
  int mode = 0;
  static double w[411];
  static int jw[12];
  fx = f(x);
  gradient(x, g);
  int calls = 0;
  int evaluations = 1;
  while (calls < 1000) {
    sqp_minimize(m, meq, la, n, x, xl, xu, fx, cv, g, a, acc, iter, mode, w, 411, jw, 12);
    ++calls;
    if (mode == 1 || mode == -1 || mode == -2) {
      fx = f(x);
      gradient(x, g);
      ++evaluations;
    } else if (mode == 0) {
      break;
    }
  }
  ASSERT_EQ(mode, 0);
  EXPECT_LT(fx - 2.0, kAcc);
  for (int i = 0; i < 4; ++i) ExpectClose(c[i], x[i], std::sqrt(kAcc / weight[i]), "free x");
  ExpectClose(2.0, x[4], kAcc / 4.0, "x5 on its bound");
  EXPECT_EQ(acc, 1.0e-9);
  EXPECT_LT(iter, 50);
  EXPECT_EQ(evaluations, calls);  // every return but the last asked for values
}

// A start outside the bounds is moved to the nearest bound of each element and evaluated
// there before the run starts.
TEST(SqpMinimize, StartOutsideTheBoundsIsMovedIntoThem) {
  // min -x on [0, 1] from 2: moved to 1, where the gradient pushes against the bound; the
  // first subproblem step is 0, so the run converges there at once.
  Problem down;
  down.n = 1;
  down.f = [](const std::vector<double>& x) { return -x[0]; };
  down.gradient = [](const std::vector<double>&, double* g) { g[0] = -1.0; };
  const RunResult run = Minimize(down, {2.0}, {0.0}, {1.0});
  EXPECT_EQ(run.modes, (std::vector<int>{1, -1, 0}));
  EXPECT_EQ(run.x[0], 1.0);
  EXPECT_EQ(run.f, -1.0);

  // The same from below the lower bound of a quadratic whose minimum lies inside.
  const RunResult up = Minimize(WeightedQuadratic({1.0}, {0.25}), {-3.0}, {0.0}, {1.0});
  ASSERT_EQ(up.mode, 0);
  EXPECT_EQ(std::vector<int>(up.modes.begin(), up.modes.begin() + 2), (std::vector<int>{1, -1}));
  ExpectClose(0.25, up.x[0], std::sqrt(kAcc), "x");
}

// Problem 45 of W. Hock, K. Schittkowski, Test Examples for Nonlinear Programming Codes,
// Lecture Notes in Economics and Mathematical Systems 187, Springer 1981:
// f = 2 - x1 x2 x3 x4 x5 / 120 on 0 <= x_i <= i from the infeasible start x_i = 2; the
// optimum is x* = (1, 2, 3, 4, 5), every upper bound active, f* = 1. Near x* the gradient
// element i is -120 / (120 i) = -1 / i, so f - f* < acc puts each x_i within i acc of i.
TEST(SqpMinimize, HockSchittkowski45FromItsInfeasibleStart) {
  Problem p;
  p.n = 5;
  p.f = [](const std::vector<double>& x) { return 2.0 - x[0] * x[1] * x[2] * x[3] * x[4] / 120.0; };
  p.gradient = [](const std::vector<double>& x, double* g) {
    for (std::size_t i = 0; i < 5; ++i) {
      double product = 1.0;
      for (std::size_t j = 0; j < 5; ++j) product *= j == i ? 1.0 : x[j];
      g[i] = -product / 120.0;
    }
  };
  const RunResult run = Minimize(p, {2, 2, 2, 2, 2}, {0, 0, 0, 0, 0}, {1, 2, 3, 4, 5});
  ASSERT_EQ(run.mode, 0);
  ExpectClose(1.0, run.f, kAcc, "f");
  for (std::size_t i = 0; i < 5; ++i) {
    const double bound = static_cast<double>(i + 1);
    ExpectClose(bound, run.x[i], bound * kAcc, "x on its upper bound");
  }
}

// A NaN or infinite bound is no bound on that side: the minimum of w (x - c)^2 lies beyond
// where the missing bound would be, and the run must reach it. A finite bound on the other
// side holds the second variable, which the gradient pushes against it (x2 = 1 within acc / 2).
TEST(SqpMinimize, NanAndInfiniteBoundsAreNoBounds) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double lower, upper;  // of x1, whose minimum is at -4
  };
  const Case cases[] = {{"lower -inf", -kInf, 1.0},   {"lower NaN", kNaN, 1.0},
                        {"lower +inf", kInf, 1.0},    {"both infinite", -kInf, kInf},
                        {"upper -inf", -kInf, -kInf}, {"both NaN", kNaN, kNaN}};
  const Problem p = WeightedQuadratic({1.0, 1.0}, {-4.0, 2.0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = Minimize(p, {0.0, 0.0}, {c.lower, 0.0}, {c.upper, 1.0});
    ASSERT_EQ(run.mode, 0);
    ExpectClose(-4.0, run.x[0], std::sqrt(kAcc), "x1");
    ExpectClose(1.0, run.x[1], kAcc / 2.0, "x2 on its upper bound");
  }
}

// Workspace one element too short (either array) for n = 5, m = 0: the mode reports the
// needed lengths, 1000 * 411 + 12, and nothing else changes.
TEST(SqpMinimize, ShortWorkspaceIsReportedBeforeAnythingIsTouched) {
  struct Case {
    int len_w, len_jw;
  };
  for (const Case& c : {Case{410, 12}, Case{411, 11}}) {
    SCOPED_TRACE(::testing::Message() << "len_w = " << c.len_w << ", len_jw = " << c.len_jw);
    double x[5] = {1, 2, 3, 4, 5};
    const double xl[5] = {0, 0, 0, 0, 0}, xu[5] = {9, 9, 9, 9, 9};
    double cv[1] = {7.0}, g[6] = {1, 1, 1, 1, 1, 6}, a[6] = {5, 5, 5, 5, 5, 5};
    double acc = -1e-9;
    int iter = 1000;
    int mode = 0;
    std::vector<double> w(411, 3.25);
    std::vector<int> jw(12, -4);
    sqp_minimize(0, 0, 1, 5, x, xl, xu, 2.0, cv, g, a, acc, iter, mode, w.data(), c.len_w,
                 jw.data(), c.len_jw);
    EXPECT_EQ(mode, 411012);
    EXPECT_EQ(acc, -1e-9);
    EXPECT_EQ(iter, 1000);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(x[i], i + 1.0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], 5.0);
    EXPECT_EQ(g[5], 6.0);
    EXPECT_EQ(w, std::vector<double>(411, 3.25));
    EXPECT_EQ(jw, std::vector<int>(12, -4));
  }
}

TEST(SqpMinimize, IterationLimitZeroReturnsModeNineAfterStartingOne) {
  const Problem p = WeightedQuadratic({1.0}, {2.0});
  const RunResult run = Minimize(p, {0.0}, {-5.0}, {5.0}, 1e-9, 0, 1);
  EXPECT_EQ(run.modes, (std::vector<int>{9}));
  EXPECT_EQ(run.iter, 1);
  EXPECT_EQ(run.x[0], 0.0);
}

TEST(SqpMinimize, StationaryStartConvergesOnTheFirstCall) {
  // g = 0 at the start: the first direction is 0, |g.s| < acc, no evaluation requested.
  const Problem p = WeightedQuadratic({1.0, 1.0}, {0.5, 0.5});
  const RunResult run = Minimize(p, {0.5, 0.5}, {0.0, 0.0}, {1.0, 1.0});
  EXPECT_EQ(run.modes, (std::vector<int>{0}));
  EXPECT_EQ(run.iter, 1);
  // Likewise a start on a bound that the gradient pushes against.
  const Problem q = WeightedQuadratic({1.0}, {5.0});
  const RunResult bound = Minimize(q, {1.0}, {0.0}, {1.0});
  EXPECT_EQ(bound.modes, (std::vector<int>{0}));
}

TEST(SqpMinimize, NegativeAccuracyComesBackPositive) {
  const Problem p = WeightedQuadratic({1.0, 2.0}, {1.0, -1.0});
  const RunResult run = Minimize(p, {0.0, 0.0}, {-5, -5}, {5, 5}, -1e-7);
  EXPECT_EQ(run.acc, 1e-7);
  EXPECT_EQ(detail::optimizer_state().tol, 1e-6);
  EXPECT_TRUE(detail::optimizer_state().exact_line_search);
  // The backtracking search serves the request for an exact one.
  ASSERT_EQ(run.mode, 0);
  ExpectClose(1.0, run.x[0], 1e-5, "x1");
  ExpectClose(-1.0, run.x[1], 1e-5, "x2");
}

// A caller whose function never decreases: every trial point is shortened (by the quadratic
// model, at least to 0.1 of the previous step) until the eleventh, which is accepted.
TEST(SqpMinimize, LineSearchAcceptsTheEleventhTrialPoint) {
  const int n = 2;
  double x[2] = {0.0, 0.0};
  const double xl[2] = {-5, -5}, xu[2] = {5, 5};
  double cv[1] = {0.0}, g[3] = {-1.0, -1.0, 0.0}, a[3] = {};
  // With acc = 1e-9 the tenth shortening would make ||s|| < acc and end the run with
  // mode 0; a smaller acc lets the -1 after the accepted point show.
  double acc = 1e-20;
  int iter = 100;
  int mode = 0;
  std::vector<double> w(static_cast<size_t>(detail::required_real_workspace(0, 0, 1, n)));
  std::vector<int> jw(static_cast<size_t>(detail::required_integer_workspace(0, 0, n)));
  std::vector<int> modes;
  std::vector<double> steps;
  for (int call = 0; call < 12; ++call) {
    // f = 0 at the start, 1 at every trial point.
    sqp_minimize(0, 0, 1, n, x, xl, xu, call == 0 ? 0.0 : 1.0, cv, g, a, acc, iter, mode, w.data(),
                 static_cast<int>(w.size()), jw.data(), static_cast<int>(jw.size()));
    modes.push_back(mode);
    steps.push_back(x[0]);
  }
  std::vector<int> expected(11, 1);
  expected.push_back(-1);
  EXPECT_EQ(modes, expected);
  // The first trial is the full step s = -g = (1, 1); each later one is at least a tenth of
  // the one before and shorter than it.
  EXPECT_EQ(steps[0], 1.0);
  for (int k = 1; k < 11; ++k) {
    EXPECT_LT(steps[static_cast<size_t>(k)], steps[static_cast<size_t>(k - 1)]);
    EXPECT_GE(steps[static_cast<size_t>(k)], 0.1 * steps[static_cast<size_t>(k - 1)] * (1 - 1e-15));
  }
  EXPECT_EQ(steps[11], steps[10]) << "the accepted point is the eleventh trial point";
}

}  // namespace
}  // namespace cellfit::sqp
