// The optimizer allocates nothing: whole runs through the reverse-communication protocol,
// evaluations included (they use fixed arrays), under the counting allocation functions of
// allocation_counter.hpp.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../../sqp/src/sqp_internal.hpp"
#include "allocation_counter.hpp"
#include "cellfit/sqp.hpp"

namespace cellfit::sqp {
namespace {

constexpr int kMaxN = 5;

struct Problem {
  int m, meq, n;
  double x[kMaxN], xl[kMaxN], xu[kMaxN];
  // f and its gradient into g; the single constraint (m = 1) and its gradient into a.
  double (*evaluate)(const double* x, double* g, double* cv, double* a);
};

// Hock-Schittkowski problem 45 from its infeasible start: the driver's configuration
// (n = 5, bounds only) and the move into the bounds.
double Hs45(const double* x, double* g, double*, double*) {
  for (int i = 0; i < 5; ++i) {
    double product = 1.0;
    for (int j = 0; j < 5; ++j) product *= j == i ? 1.0 : x[j];
    g[i] = -product / 120.0;
  }
  return 2.0 - x[0] * x[1] * x[2] * x[3] * x[4] / 120.0;
}

// min (x1 - 1)^2 + x2^2 subject to x1^2 + x2^2 >= 4 from (0.1, 0): the first linearization is
// inconsistent with the bounds, so the relaxed subproblem runs too; optimum (2, 0).
double OutsideCircle(const double* x, double* g, double* cv, double* a) {
  g[0] = 2.0 * (x[0] - 1.0);
  g[1] = 2.0 * x[1];
  cv[0] = x[0] * x[0] + x[1] * x[1] - 4.0;
  a[0] = 2.0 * x[0];
  a[1] = 2.0 * x[1];
  return (x[0] - 1.0) * (x[0] - 1.0) + x[1] * x[1];
}

TEST(SqpNoAllocation, WholeRunsAllocateNothing) {
  CELLFIT_SKIP_WITHOUT_ALLOCATION_COUNTING();
  const struct {
    const char* name;
    Problem problem;
    double expected_x1;
  } cases[] = {
      {"HS45", {0, 0, 5, {2, 2, 2, 2, 2}, {0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, Hs45}, 1.0},
      {"outside circle", {1, 0, 2, {0.1, 0.0}, {-10, -10}, {10, 10}, OutsideCircle}, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Problem r = c.problem;
    const int la = 1;
    const int len_w = detail::required_real_workspace(r.m, r.meq, la, r.n);
    const int len_jw = detail::required_integer_workspace(r.m, r.meq, r.n);
    std::vector<double> w(static_cast<std::size_t>(len_w));
    std::vector<int> jw(static_cast<std::size_t>(len_jw));
    double g[kMaxN + 1] = {}, a[kMaxN + 1] = {}, cv[1] = {};
    double acc = 1e-9;
    int iter = 100;
    int mode = 0;
    int calls = 0;

    const cellfit::testing::AllocationCounter counter;
    double f = r.evaluate(r.x, g, cv, a);
    while (calls < 1000) {
      sqp_minimize(r.m, r.meq, la, r.n, r.x, r.xl, r.xu, f, cv, g, a, acc, iter, mode, w.data(),
                   len_w, jw.data(), len_jw);
      ++calls;
      if (mode != 1 && mode != -1) break;
      f = r.evaluate(r.x, g, cv, a);
    }
    const long allocations = counter.count();

    ASSERT_EQ(mode, 0);
    EXPECT_NEAR(r.x[0], c.expected_x1, 1e-4);  // a run that ended at its solution
    EXPECT_GT(calls, 5);
    EXPECT_EQ(allocations, 0);
  }
}

}  // namespace
}  // namespace cellfit::sqp
