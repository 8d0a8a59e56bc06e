#include <cmath>
#include <sstream>
#include <vector>

#include "cellfit/textio.hpp"
#include "core_harness.hpp"
#include "test_support.hpp"

namespace cellfit::dae::testing {
namespace {

using cellfit::testing::ExpectClose;

// y' = -y.
void Decay(const double&, const double* y, const double* yp, const double&, double* g, int&,
           double*, int*, void*) {
  g[0] = yp[0] + y[0];
}

// y' = lambda (y - cos t) - sin t with lambda = -1e4: the solution from y(0) = 1 is cos t,
// and every other solution is pulled onto it within 1e-4 time units.
constexpr double kLambda = -1.0e4;
void StiffCosine(const double& t, const double* y, const double* yp, const double&, double* g, int&,
                 double*, int*, void*) {
  g[0] = yp[0] - (kLambda * (y[0] - std::cos(t)) - std::sin(t));
}

int g_calls = 0;
void StopsAtOnce(const double&, const double* y, const double* yp, const double&, double* g,
                 int& ires, double*, int*, void*) {
  ++g_calls;
  g[0] = yp[0] + y[0];
  ires = -2;
}
void AlwaysOutside(const double&, const double* y, const double* yp, const double&, double* g,
                   int& ires, double*, int*, void*) {
  g[0] = yp[0] + y[0];
  ires = -1;
}
void Constant(const double&, const double*, const double*, const double&, double* g, int&, double*,
              int*, void*) {
  g[0] = 1.0;
}

TEST(CoreBdfStep, FirstStepCoefficients) {
  CoreHarness core(1, Decay, 1e-6);
  double y = 1.0, yp = -1.0;
  const double h0 = 1e-3;
  core.Start(0.0, &y, &yp, h0);
  ASSERT_EQ(core.Step(&y, &yp, 1.0), 1);
  auto r = core.rwork();
  EXPECT_EQ(core.info[0], 1);
  EXPECT_EQ(core.tcur, h0);
  EXPECT_EQ(r[rw::lead_coef], 1.0 / h0);
  EXPECT_EQ(r[rw::alpha_coef + 1], 0.5);
  EXPECT_EQ(r[rw::sigma_coef + 1], 0.5);
  EXPECT_EQ(r[rw::gamma_coef + 1], 1.0 / h0);
  EXPECT_EQ(r[rw::hsum + 1], 2.0 * h0);
  EXPECT_EQ(core.iwork()[iw::order_used], 1);
  EXPECT_EQ(core.iwork()[iw::step_count], 1);
  EXPECT_EQ(core.iwork()[iw::matrix_count], 1);
  // Backward Euler on a linear problem: y1 = y0 / (1 + h), to a Newton tolerance far below
  // the 1e-6 weights.
  ExpectClose(1.0 / (1.0 + h0), y, 1e-9);
  // The initial phase doubles H and raises the order.
  EXPECT_EQ(core.h, 2.0 * h0);
  EXPECT_EQ(core.iwork()[iw::order], 2);
}

TEST(CoreBdfStep, InitialPhaseRaisesOrderAndDoublesStep) {
  CoreHarness core(1, Decay, 1e-10);
  double y = 1.0, yp = -1.0;
  const double h0 = 1e-5;
  core.Start(0.0, &y, &yp, h0);
  int steps = 0;
  while (core.iwork()[iw::phase] == 0 && steps < 10) {
    ASSERT_EQ(core.Step(&y, &yp, 1.0), 1);
    ++steps;
    if (core.iwork()[iw::phase] == 0) {
      EXPECT_EQ(core.iwork()[iw::order_used], steps);
      EXPECT_EQ(core.iwork()[iw::order], steps + 1);
      EXPECT_EQ(core.h, std::ldexp(h0, steps));
    }
  }
  // The phase ends at the latest when order 5 is reached.
  EXPECT_LE(steps, CoreHarness::kMaxOrder);
  EXPECT_GE(steps, 2);
}

TEST(CoreBdfStep, DecayMatchesExponentialWithinTolerance) {
  for (double tol : {1e-4, 1e-7, 1e-10}) {
    SCOPED_TRACE(tol);
    CoreHarness core(1, Decay, tol);
    double y = 1.0, yp = -1.0;
    core.Start(0.0, &y, &yp, 1e-4);
    for (double tout : {0.5, 1.0, 2.0, 5.0}) {
      ASSERT_EQ(core.Integrate(&y, &yp, tout), 1);
      // The local error is held near the weights rtol |y| + atol, about tol; on this
      // contracting problem the global error stays within a small multiple of it (measured
      // up to 5.4 tol).
      ExpectClose(std::exp(-tout), y, 10.0 * tol, "y");
      ExpectClose(-std::exp(-tout), yp, 10.0 * tol, "y'");
    }
    EXPECT_GT(core.iwork()[iw::order_used], 1);
  }
}

TEST(CoreBdfStep, StiffScalarTakesLargeSteps) {
  CoreHarness core(1, StiffCosine, 1e-6);
  double y = 1.0, yp = 0.0;
  core.Start(0.0, &y, &yp, 1e-4);
  ASSERT_EQ(core.Integrate(&y, &yp, 10.0), 1);
  ExpectClose(std::cos(10.0), y, 1e-4);
  // An explicit method would need |lambda| * 10 / 2 = 5e4 steps for stability alone.
  EXPECT_LT(core.iwork()[iw::step_count], 500);
}

TEST(CoreBdfStep, StopRequestEndsAtOnceAndRestores) {
  CoreHarness core(1, StopsAtOnce, 1e-6);
  double y = 1.0, yp = -1.0;
  core.Start(0.0, &y, &yp, 1e-3);
  g_calls = 0;
  EXPECT_EQ(core.Step(&y, &yp, 1.0), -11);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(core.tcur, 0.0);
  EXPECT_EQ(y, 1.0);
  EXPECT_EQ(yp, -1.0);
  EXPECT_EQ(core.info[0], 1);
  EXPECT_EQ(core.iwork()[iw::conv_fail_count], 1);
}

TEST(CoreBdfStep, TenCorrectorFailuresShrinkStepAndKeepPhi2) {
  CoreHarness core(1, AlwaysOutside, 1e-6);
  double y = 1.0, yp = -1.0;
  const double h0 = 1e-3;
  core.Start(0.0, &y, &yp, h0);
  EXPECT_EQ(core.Step(&y, &yp, 1.0), -10);
  EXPECT_EQ(core.iwork()[iw::conv_fail_count], 10);
  EXPECT_EQ(core.h, std::ldexp(h0, -20));
  EXPECT_EQ(core.tcur, 0.0);
  // Phi_2 followed H on every retry, so it is H * y'(0) for the H of the last attempt (the
  // final reduction is not followed by a retry), and the restored derivative is y'(0).
  EXPECT_EQ(detail::diff_column(core.work, 2)[0], 4.0 * core.h * -1.0);
  EXPECT_EQ(y, 1.0);
  ExpectClose(-1.0, yp, 1e-15);
}

TEST(CoreBdfStep, SingularMatrixReportsMinus8) {
  CoreHarness core(1, Constant, 1e-6);
  double y = 1.0, yp = 0.0;
  core.Start(0.0, &y, &yp, 1e-3);
  std::ostringstream out;
  int idid = 0;
  {
    textio::ScopedConsoleRedirect redirect(out);
    idid = core.Step(&y, &yp, 1.0);
  }
  EXPECT_EQ(idid, -8);
  EXPECT_NE(out.str().find("All zero matrix"), std::string::npos);
}

TEST(CoreBdfStep, ErrorTestFailureBelowHminGivesMinus6) {
  CoreHarness core(1, Decay, 1e-12);
  double y = 1.0, yp = -1.0;
  // A first step this large fails the error test; HMIN is set above the reduced step.
  core.Start(0.0, &y, &yp, 0.5);
  core.SetWeights(&y);
  int idid = 0;
  detail::bdf_step(core.tcur, &y, &yp, core.callback, core.h, core.info, idid, 0.45, core.work);
  EXPECT_EQ(idid, -6);
  EXPECT_EQ(core.iwork()[iw::error_fail_count], 1);
  EXPECT_EQ(core.tcur, 0.0);
  EXPECT_EQ(y, 1.0);
}

}  // namespace
}  // namespace cellfit::dae::testing
