// The least-squares chain of the subproblem: nonnegative least squares, least distance,
// equality-constrained least squares and the quadratic subproblem itself. Expected values are
// KKT solutions worked out by hand, or the KKT conditions checked directly on random problems
// (all problems here are convex, so KKT is optimality).
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "../../sqp/src/sqp_internal.hpp"
#include "test_support.hpp"

namespace cellfit::sqp::detail {
namespace {

using cellfit::testing::ExpectClose;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NonnegativeLsq, HandSolvedProblemWithOneActiveVariable) {
  // A = [1 0; 0 1; 1 1], b = (1, -1, 0): the unconstrained solution (1, -1) is infeasible;
  // with x2 = 0, min (x1 - 1)^2 + 1 + x1^2 gives x1 = 1/2, residual (1/2, -1, -1/2) and dual
  // A'(b - A x) = (0, -3/2).
  std::vector<double> a = {1.0, 0.0, 1.0, 0.0, 1.0, 1.0};
  std::vector<double> b = {1.0, -1.0, 0.0};
  std::vector<double> x(2), w(2), z(3);
  std::vector<int> index(2);
  double rnorm = 0.0;
  int mode = 0;
  nonnegative_lsq(a.data(), 3, 3, 2, b.data(), x.data(), rnorm, w.data(), z.data(), index.data(),
                  mode);
  ASSERT_EQ(mode, 1);
  ExpectClose(0.5, x[0], 1e-15, "x1");
  EXPECT_EQ(x[1], 0.0);
  ExpectClose(std::sqrt(1.5), rnorm, 1e-15, "rnorm");
  ExpectClose(0.0, w[0], 1e-15, "w1");
  ExpectClose(-1.5, w[1], 1e-15, "w2");
}

TEST(NonnegativeLsq, RejectsEmptyProblems) {
  double a = 1.0, b = 1.0, x = 0.0, w = 0.0, z = 0.0, rnorm = 0.0;
  int index = 0;
  int mode = 0;
  nonnegative_lsq(&a, 1, 0, 1, &b, &x, rnorm, &w, &z, &index, mode);
  EXPECT_EQ(mode, 2);
  nonnegative_lsq(&a, 1, 1, 0, &b, &x, rnorm, &w, &z, &index, mode);
  EXPECT_EQ(mode, 2);
}

// Random over- and underdetermined problems; the KKT conditions x >= 0, w = A'(b - A x) <= 0
// and w_i = 0 where x_i > 0 hold to rounding, and the returned w and rnorm match.
TEST(NonnegativeLsq, SatisfiesKktOnRandomProblems) {
  std::mt19937 generator(2024);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    const int m = 1 + trial % 6;
    const int n = 1 + (trial / 6) % 7;
    SCOPED_TRACE(::testing::Message() << "trial " << trial << ", m = " << m << ", n = " << n);
    std::vector<double> a(static_cast<size_t>(m * n)), b(static_cast<size_t>(m));
    for (double& v : a) v = uniform(generator);
    for (double& v : b) v = uniform(generator);
    const std::vector<double> a0 = a, b0 = b;
    std::vector<double> x(static_cast<size_t>(n)), w(static_cast<size_t>(n)),
        z(static_cast<size_t>(m));
    std::vector<int> index(static_cast<size_t>(n));
    double rnorm = 0.0;
    int mode = 0;
    nonnegative_lsq(a.data(), m, m, n, b.data(), x.data(), rnorm, w.data(), z.data(), index.data(),
                    mode);
    ASSERT_EQ(mode, 1);
    std::vector<double> residual = b0;
    for (int j = 0; j < n; ++j) {
      EXPECT_GE(x[static_cast<size_t>(j)], 0.0);
      for (int i = 0; i < m; ++i) {
        residual[static_cast<size_t>(i)] -=
            a0[static_cast<size_t>(i + j * m)] * x[static_cast<size_t>(j)];
      }
    }
    double residual_norm = 0.0;
    for (double r : residual) residual_norm += r * r;
    ExpectClose(std::sqrt(residual_norm), rnorm, 1e-12, "rnorm");
    for (int j = 0; j < n; ++j) {
      double dual = 0.0;
      for (int i = 0; i < m; ++i) {
        dual += a0[static_cast<size_t>(i + j * m)] * residual[static_cast<size_t>(i)];
      }
      EXPECT_LE(dual, 1e-12) << "column " << j;
      if (x[static_cast<size_t>(j)] > 0.0) ExpectClose(0.0, dual, 1e-12, "dual of a free x");
    }
  }
}

struct LeastDistanceResult {
  int mode;
  std::vector<double> x;
  std::vector<double> multipliers;
  double xnorm;
};

LeastDistanceResult SolveLeastDistance(int m, int n, std::vector<double> g, std::vector<double> h) {
  std::vector<double> x(static_cast<size_t>(n));
  std::vector<double> w(static_cast<size_t>((n + 1) * (m + 2) + 2 * m));
  std::vector<int> index(static_cast<size_t>(m));
  double xnorm = -1.0;
  int mode = 0;
  least_distance(g.data(), m, m, n, h.data(), x.data(), xnorm, w.data(), index.data(), mode);
  return {mode, x, std::vector<double>(w.begin(), w.begin() + m), xnorm};
}

TEST(LeastDistance, HandSolvedProblems) {
  {
    SCOPED_TRACE("x1 + x2 >= 2: x = (1, 1), multiplier 1");
    const LeastDistanceResult r = SolveLeastDistance(1, 2, {1.0, 1.0}, {2.0});
    ASSERT_EQ(r.mode, 1);
    ExpectClose(1.0, r.x[0], 1e-15, "x1");
    ExpectClose(1.0, r.x[1], 1e-15, "x2");
    ExpectClose(1.0, r.multipliers[0], 1e-15, "lambda");
    ExpectClose(std::sqrt(2.0), r.xnorm, 8 * std::numeric_limits<double>::epsilon(), "norm");
  }
  {
    SCOPED_TRACE("x1 >= 1, x2 >= -5 (inactive): x = (1, 0), multipliers (1, 0)");
    // G = [1 0; 0 1] column-major.
    const LeastDistanceResult r = SolveLeastDistance(2, 2, {1.0, 0.0, 0.0, 1.0}, {1.0, -5.0});
    ASSERT_EQ(r.mode, 1);
    ExpectClose(1.0, r.x[0], 1e-15, "x1");
    ExpectClose(0.0, r.x[1], 1e-15, "x2");
    ExpectClose(1.0, r.multipliers[0], 1e-15, "lambda1");
    ExpectClose(0.0, r.multipliers[1], 1e-15, "lambda2");
  }
  {
    SCOPED_TRACE("x >= 0 holds at 0: x = 0");
    const LeastDistanceResult r = SolveLeastDistance(1, 1, {1.0}, {-1.0});
    ASSERT_EQ(r.mode, 1);
    EXPECT_EQ(r.x[0], 0.0);
  }
  {
    SCOPED_TRACE("x1 >= 1 and -x1 >= 0 are incompatible");
    const LeastDistanceResult r = SolveLeastDistance(2, 1, {1.0, -1.0}, {1.0, 0.0});
    EXPECT_EQ(r.mode, 4);
  }
  {
    SCOPED_TRACE("no unknowns");
    const LeastDistanceResult r = SolveLeastDistance(1, 0, {}, {1.0});
    EXPECT_EQ(r.mode, 2);
  }
}

// min ||x - f|| subject to x1 + x2 + x3 = 3 and -x1 >= -1/2: x = (1/2, 5/4, 5/4); from
// x - f = mu (1, 1, 1) + lambda (-1, 0, 0): mu = 5/4, lambda = 3/4. Without the inequality:
// x = (1, 1, 1), mu = 1, lambda = 0.
TEST(LsqEquality, EqualityAndInequalityMultipliers) {
  struct Case {
    double bound;
    double x1, x23, mu, lambda;
  };
  const Case cases[] = {{0.5, 0.5, 1.25, 1.25, 0.75}, {5.0, 1.0, 1.0, 1.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "x1 <= " << c.bound);
    const int n = 3, mc = 1, mg = 1;
    std::vector<double> cm = {1.0, 1.0, 1.0}, d = {3.0};
    std::vector<double> e = {1, 0, 0, 0, 1, 0, 0, 0, 1}, f = {0.0, 0.0, 0.0};
    std::vector<double> g = {-1.0, 0.0, 0.0}, h = {-c.bound};
    std::vector<double> x(n), w(200);
    std::vector<int> jw(10);
    double xnorm = 0.0;
    int mode = 0;
    lsq_equality(cm.data(), d.data(), e.data(), f.data(), g.data(), h.data(), 1, mc, n, n, 1, mg, n,
                 x.data(), xnorm, w.data(), jw.data(), mode);
    ASSERT_EQ(mode, 1);
    ExpectClose(c.x1, x[0], 1e-14, "x1");
    ExpectClose(c.x23, x[1], 1e-14, "x2");
    ExpectClose(c.x23, x[2], 1e-14, "x3");
    ExpectClose(c.mu, w[0], 1e-14, "equality multiplier");
    ExpectClose(c.lambda, w[1], 1e-14, "inequality multiplier");
  }
}

TEST(LsqEquality, FailureModes) {
  std::vector<double> cm(6, 1.0), d(2, 1.0), e = {1.0}, f = {0.0}, g(2), h(2), x(1), w(100);
  std::vector<int> jw(4);
  double xnorm = 0.0;
  int mode = 0;
  // Two equality rows for one unknown.
  lsq_equality(cm.data(), d.data(), e.data(), f.data(), g.data(), h.data(), 2, 2, 1, 1, 1, 0, 1,
               x.data(), xnorm, w.data(), jw.data(), mode);
  EXPECT_EQ(mode, 2);
  // A zero equality row is singular.
  cm = {0.0};
  lsq_equality(cm.data(), d.data(), e.data(), f.data(), g.data(), h.data(), 1, 1, 1, 1, 1, 0, 1,
               x.data(), xnorm, w.data(), jw.data(), mode);
  EXPECT_EQ(mode, 6);
  // Unconstrained with a rank-deficient E (two equal columns).
  std::vector<double> e2 = {1.0, 1.0, 1.0, 1.0}, f2 = {1.0, 2.0}, x2(2);
  lsq_equality(cm.data(), d.data(), e2.data(), f2.data(), g.data(), h.data(), 1, 0, 2, 2, 1, 0, 2,
               x2.data(), xnorm, w.data(), jw.data(), mode);
  EXPECT_EQ(mode, 7);
}

// The subproblem with the identity factor: E = I and f = -g, so the step is -g clipped into
// [lo, hi]; a zero-width bound fixes its element, a NaN bound is no bound.
TEST(LsqSubproblem, IdentityFactorGivesTheClippedSteepestDescentStep) {
  const int n = 3;
  const std::vector<double> identity = {1, 0, 0, 1, 0, 1, 0};  // packed, plus the extra weight
  const std::vector<double> g = {1.0, -2.0, 0.5, 0.0};
  struct Case {
    const char* name;
    std::vector<double> lo, hi, s;
  };
  const Case cases[] = {
      {"wide bounds", {-10, -10, -10}, {10, 10, 10}, {-1.0, 2.0, -0.5}},
      {"no bounds", {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}, {-1.0, 2.0, -0.5}},
      {"active bounds", {-0.25, -10, -10}, {10, 1.5, 10}, {-0.25, 1.5, -0.5}},
      {"zero width", {-10, 0.3, -10}, {10, 0.3, 10}, {-1.0, 0.3, -0.5}},
      {"one-sided", {kNaN, kNaN, 0.0}, {kNaN, 1.0, kNaN}, {-1.0, 1.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> s(n + 1, 99.0), r(1, 42.0), w(400);
    std::vector<int> jw(20);
    const double a = 0.0, cv = 0.0;
    int mode = 0;
    lsq_subproblem(0, 0, n, 7, 1, identity.data(), g.data(), &a, &cv, c.lo.data(), c.hi.data(),
                   s.data(), r.data(), w.data(), jw.data(), mode);
    ASSERT_EQ(mode, 1);
    for (int i = 0; i < n; ++i)
      ExpectClose(c.s[static_cast<size_t>(i)], s[static_cast<size_t>(i)], 1e-15, "s");
    EXPECT_EQ(r[0], 42.0) << "no constraint multipliers with m = 0";
  }
}

// A general factor: B = L D L' with L = [1 0; 1/2 1], D = (4, 1), i.e. B = [4 2; 2 2]. With
// g = (-2, -1) the unconstrained step solves B s = -g: s = (1/2, 0). With the upper bound
// s1 <= 1/4 the step is s1 = 1/4 and 2 s2 = 1 - 2/4, s2 = 1/4.
TEST(LsqSubproblem, GeneralFactorAndAnActiveBound) {
  const std::vector<double> factor = {4.0, 0.5, 1.0, 0.0};
  const std::vector<double> g = {-2.0, -1.0, 0.0};
  struct Case {
    double hi1, s1, s2;
  };
  for (const Case& c : {Case{10.0, 0.5, 0.0}, Case{0.25, 0.25, 0.25}}) {
    SCOPED_TRACE(::testing::Message() << "s1 <= " << c.hi1);
    const std::vector<double> lo = {-10.0, -10.0}, hi = {c.hi1, 10.0};
    std::vector<double> s(3), r(1), w(400);
    std::vector<int> jw(20);
    const double a = 0.0, cv = 0.0;
    int mode = 0;
    lsq_subproblem(0, 0, 2, 4, 1, factor.data(), g.data(), &a, &cv, lo.data(), hi.data(), s.data(),
                   r.data(), w.data(), jw.data(), mode);
    ASSERT_EQ(mode, 1);
    ExpectClose(c.s1, s[0], 1e-15, "s1");
    ExpectClose(c.s2, s[1], 1e-15, "s2");
  }
}

}  // namespace
}  // namespace cellfit::sqp::detail
