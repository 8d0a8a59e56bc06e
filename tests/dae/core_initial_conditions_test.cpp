#include <cmath>

#include "core_harness.hpp"
#include "test_support.hpp"

namespace cellfit::dae::testing {
namespace {

using cellfit::testing::ExpectClose;

// y1' = y2 with 0 = y2 + y1 (linear) or 0 = y2^3 + y2 - y1 (nonlinear, y1 = 2 gives y2 = 1).
void Linear(const double&, const double* y, const double* yp, const double&, double* g, int&,
            double*, int*, void*) {
  g[0] = yp[0] - y[1];
  g[1] = y[1] + y[0];
}
void Cubic(const double&, const double* y, const double* yp, const double&, double* g, int&,
           double*, int*, void*) {
  g[0] = yp[0] - y[1];
  g[1] = y[1] * y[1] * y[1] + y[1] - y[0];
}
void Outside(const double&, const double* y, const double* yp, const double&, double* g, int& ires,
             double*, int*, void*) {
  Linear(0.0, y, yp, 0.0, g, ires, nullptr, nullptr, nullptr);
  ires = -1;
}

struct IcRun {
  CoreHarness core;
  double y[2];
  double yp[2];
  int idid = 0;
  IcRun(ResidualFunction g, double y1, double y2_guess, double yp1_guess)
      : core(2, g, 1e-8, true), y{y1, y2_guess}, yp{yp1_guess, 0.0} {
    core.work.component_types[0] = 2;
    core.work.component_types[1] = -1;
    core.SetWeights(y);
    detail::initial_conditions(0.0, 1.0, y, yp, core.callback, 0.01, idid, core.work);
  }
};

TEST(CoreInitialConditions, LinearSystemKeepsGivenComponents) {
  IcRun run(Linear, 2.0, -1.0, 0.0);
  EXPECT_EQ(run.idid, 1);
  EXPECT_EQ(run.y[0], 2.0);   // differential Y untouched
  EXPECT_EQ(run.yp[1], 0.0);  // algebraic Y' untouched
  // The finite-difference matrix of a linear residual is exact to about sqrt(u) relative, so
  // each Newton step gains about eight digits; the weights are about 3e-8.
  ExpectClose(-2.0, run.y[1], 1e-9);
  ExpectClose(-2.0, run.yp[0], 1e-9);
  EXPECT_EQ(run.core.iwork()[iw::matrix_count], 1);
  EXPECT_EQ(run.core.iwork()[iw::conv_fail_count], 0);
}

TEST(CoreInitialConditions, ConsistentValuesReturnAtOnce) {
  IcRun run(Linear, 2.0, -2.0, -2.0);
  EXPECT_EQ(run.idid, 1);
  auto iwork = run.core.iwork();
  EXPECT_EQ(iwork[iw::residual_count], 1 + 2);  // the start point and one matrix
  EXPECT_EQ(iwork[iw::matrix_count], 1);
  EXPECT_EQ(iwork[iw::newton_iter_count], 0);
  EXPECT_EQ(run.y[1], -2.0);
  EXPECT_EQ(run.yp[0], -2.0);
}

TEST(CoreInitialConditions, NonlinearAlgebraicFromFarGuess) {
  IcRun run(Cubic, 2.0, 5.0, 0.0);
  EXPECT_EQ(run.idid, 1);
  EXPECT_EQ(run.y[0], 2.0);
  // The last accepted Newton step was at most 0.0033 weights (about 1e-10) and Newton
  // converges quadratically near the root.
  ExpectClose(1.0, run.y[1], 1e-9);
  ExpectClose(1.0, run.yp[0], 1e-9);
  EXPECT_GT(run.core.iwork()[iw::newton_iter_count], 1);
}

TEST(CoreInitialConditions, ResidualOutsideEverywhereGivesMinus12AfterFiveTries) {
  IcRun run(Outside, 2.0, 0.0, 0.5);
  EXPECT_EQ(run.idid, -12);
  EXPECT_EQ(run.core.iwork()[iw::conv_fail_count], 5);
  EXPECT_EQ(run.core.iwork()[iw::residual_count], 5);
  EXPECT_EQ(run.y[1], 0.0);  // restored entry values
  EXPECT_EQ(run.yp[0], 0.5);
}

}  // namespace
}  // namespace cellfit::dae::testing
