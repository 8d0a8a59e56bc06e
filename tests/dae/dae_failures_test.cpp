// Failures during an integration: the code returned, the lines printed, where T, Y and the
// work arrays are left, and resuming after the failure.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>

#include "cellfit/textio.hpp"
#include "dae_run.hpp"
#include "test_support.hpp"

namespace cellfit::dae::testing {
namespace {

std::string Capture(const std::function<void()>& action) {
  std::ostringstream out;
  textio::ScopedConsoleRedirect redirect(out);
  action();
  return out.str();
}

// y1' = y2, y2' = -y1 (a harmonic oscillator): many steps per unit of time at tight
// tolerances, and no algebraic component. From (1, 1): y1 = sin t + cos t, y2 = cos t - sin t.
// (A start with a zero component would make the finite-difference increments of the
// initial-value matrix, sqrt(u) times a tiny weight, vanish next to the residual of 1.)
void Oscillator(const double&, const double* y, const double* yp, const double&, double* g, int&,
                double*, int*, void*) {
  g[0] = yp[0] - y[1];
  g[1] = yp[1] + y[0];
}

TEST(DaeFailures, FiveHundredStepsPerCallThenResume) {
  DaeRun run(2, 0, Oscillator);
  run.SetTolerance(1e-9, 1e-9);
  run.y = {1.0, 1.0};
  std::string lines = Capture([&] { run.Call(1000.0); });
  ASSERT_EQ(run.idid, -1);
  EXPECT_EQ(run.steps(), 500);
  EXPECT_EQ(run.t, run.rwork()[rw::tcur]);
  EXPECT_EQ(run.info()[info::task_state], -1);
  EXPECT_EQ(lines, TextLine("DAEINT--  AT CURRENT T (=R1)  500 STEPS") + R1Line(run.t) +
                       TextLine("DAEINT--  TAKEN ON THIS CALL BEFORE REACHING TOUT"));
  // Y is the solution at the returned T.
  const double s = std::sin(run.t);
  const double c = std::cos(run.t);
  cellfit::testing::ExpectClose(s + c, run.y[0], 1e-6, "y1 at TCUR");
  cellfit::testing::ExpectClose(c - s, run.y[1], 1e-6, "y2 at TCUR");

  const double t_first = run.t;
  run.info()[info::task_state] = 1;
  Capture([&] { run.Call(1000.0); });
  EXPECT_EQ(run.idid, -1);
  EXPECT_EQ(run.steps(), 1000);
  EXPECT_GT(run.t, t_first);
}

TEST(DaeFailures, TooMuchAccuracyEnlargesTheTolerances) {
  DaeRun run(2, 0, Oscillator);
  run.SetTolerance(1e-20, 1e-20);
  run.y = {1.0, 1.0};
  const std::string lines = Capture([&] { run.Call(1.0); });
  ASSERT_EQ(run.idid, -2);
  EXPECT_EQ(run.steps(), 0);
  EXPECT_EQ(run.t, 0.0);
  // The factor is 100 u times the weighted norm of the solution: y = (1, 1) with weights
  // 1e-20 (|y| + 1) gives a norm of 0.5e20.
  const double factor = 100.0 * std::ldexp(1.0, -52) * 0.5e20;
  cellfit::testing::ExpectClose(factor * 1e-20, run.rtol[0], 1e-12 * factor * 1e-20, "RTOL");
  cellfit::testing::ExpectClose(factor * 1e-20, run.atol[1], 1e-12 * factor * 1e-20, "ATOL");
  EXPECT_EQ(lines, TextLine("DAEINT--  AT T (=R1) TOO MUCH ACCURACY REQUESTED") + R1Line(0.0) +
                       TextLine("DAEINT--  FOR PRECISION OF MACHINE. RTOL AND ATOL") +
                       TextLine("DAEINT--  WERE INCREASED BY A FACTOR R (=R1)") +
                       R1Line(run.rtol[0] / 1e-20));
}

TEST(DaeFailures, WeightThatBecomesZeroAfterAStart) {
  DaeRun run(2, 0, Oscillator);
  run.y = {1.0, 1.0};
  ASSERT_EQ(run.Call(0.5), 3);
  const double tcur = run.rwork()[rw::tcur];
  ASSERT_GT(tcur, 0.5);
  // A tolerance of zero on a component whose value is not 0 still gives a zero weight.
  run.rtol[0] = 0.0;
  run.atol[0] = 0.0;
  const std::string lines = Capture([&] { run.Call(1.0); });
  ASSERT_EQ(run.idid, -3);
  EXPECT_EQ(run.t, tcur);
  EXPECT_EQ(lines, TextLine("DAEINT--  AT T (=R1) SOME ELEMENT OF WT") + R1Line(tcur) +
                       TextLine("DAEINT--  HAS BECOME .LE. 0.0"));
  // No step was taken in this call: Y belongs to TCUR, not to the last output time.
  cellfit::testing::ExpectClose(std::sin(tcur) + std::cos(tcur), run.y[0], 1e-4, "y1 at TCUR");
}

// y' = K t with y(0) = 1, y'(0) = 0: the first step of size 0.01 misses the solution by far
// more than the tolerance, so its error test fails.
void SteepRamp(const double& t, const double*, const double* yp, const double&, double* g, int&,
               double*, int*, void*) {
  g[0] = yp[0] - 1e6 * t;
}

// y' = -K sign(y) sqrt|y| from y = 1: the first prediction lands where the square root
// dominates the corrector equation, and Newton's method on sqrt|y| only flips the sign of its
// iterate, so the corrector diverges.
void Cusp(const double&, const double* y, const double* yp, const double&, double* g, int&, double*,
          int*, void*) {
  g[0] = yp[0] + 1e6 * std::copysign(std::sqrt(std::fabs(y[0])), y[0]);
}

TEST(DaeFailures, StepFailuresBelowHmin) {
  // With TOUT = 1e15, HMIN = 4 u 1e15 = 0.89 > H0: the first reduced step is already below it.
  const struct {
    const char* name;
    ResidualFunction residual;
    int idid;
    std::string message;
    int failure_counter;
  } cases[] = {
      {"error test", SteepRamp, -6,
       TextLine("DAEINT--  ERROR TEST FAILED REPEATEDLY OR WITH ABS(H)=HMIN"),
       iw::error_fail_count},
      {"corrector", Cusp, -7,
       TextLine("DAEINT--  NONLINEAR SOLVER FAILED TO CONVERGE") +
           TextLine("DAEINT--  REPEATEDLY OR WITH ABS(H)=HMIN"),
       iw::conv_fail_count},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaeRun run(1, 0, c.residual);
    run.SetTolerance(1e-8, 1e-8);
    run.y[0] = 1.0;
    const double y_start = 1.0;
    const std::string lines = Capture([&] { run.Call(1e15); });
    ASSERT_EQ(run.idid, c.idid);
    EXPECT_EQ(run.t, 0.0);
    EXPECT_EQ(run.y[0], y_start);
    const double h = run.rwork()[rw::step_size];
    EXPECT_LT(std::fabs(h), 0.01);
    EXPECT_EQ(lines, TextLine("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2) THE") + R1R2Line(0.0, h) +
                         c.message);
    EXPECT_EQ(run.iwork()[c.failure_counter], 1);
    EXPECT_EQ(run.steps(), 0);
  }
}

// y' = -y, with IRES set to IDATA(1) whenever t > RDATA(1) (and from the start when RDATA(2)
// is 1).
void Guarded(const double& t, const double* y, const double* yp, const double&, double* g,
             int& ires, double* rdata, int* idata, void*) {
  g[0] = yp[0] + y[0];
  if (t > rdata[0] || rdata[1] == 1.0) ires = idata[0];
}

struct GuardCase {
  const char* name;
  int ires;
  double limit;
  double from_start;
  int idid;
  std::string head;  // the lines up to the first value line
  std::string tail;
};

TEST(DaeFailures, ResidualFunctionRefusals) {
  const std::string at_t_and_h = TextLine("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2) THE");
  const GuardCase cases[] = {
      {"IRES = -1 beyond t = 0.5", -1, 0.5, 0.0, -10, at_t_and_h,
       TextLine("DAEINT--  NONLINEAR SYSTEM SOLVER COULD NOT CONVERGE") +
           TextLine("DAEINT--  BECAUSE IRES WAS EQUAL TO MINUS ONE")},
      {"IRES = -2 beyond t = 0.5", -2, 0.5, 0.0, -11,
       TextLine("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2)"),
       TextLine("DAEINT--  IRES WAS EQUAL TO MINUS TWO")},
      {"IRES = -1 from the start", -1, 0.5, 1.0, -12,
       at_t_and_h + TextLine("DAEINT--  INITIAL (Y,YPRIME) COULD NOT BE COMPUTED"), ""},
      {"IRES = -2 from the start", -2, 0.5, 1.0, -11,
       at_t_and_h + TextLine("DAEINT--  INITIAL (Y,YPRIME) COULD NOT BE COMPUTED") +
           R1R2Line(0.0, 0.01) + TextLine("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2)"),
       TextLine("DAEINT--  IRES WAS EQUAL TO MINUS TWO")},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    DaeRun run(1, 0, Guarded);
    run.y[0] = 1.0;
    run.idata[0] = c.ires;
    run.rdata[0] = c.limit;
    run.rdata[1] = c.from_start;
    std::string lines;
    double tout = 0.0;
    for (int k = 1; k <= 10 && run.idid >= 0; ++k) {
      tout = tout + 0.1;
      lines = Capture([&] { run.Call(tout); });
    }
    ASSERT_EQ(run.idid, c.idid);
    EXPECT_EQ(run.info()[info::task_state], -1);
    EXPECT_EQ(run.t, run.rwork()[rw::tcur]);
    EXPECT_LE(run.t, c.limit);
    const double h = run.rwork()[rw::step_size];
    EXPECT_EQ(lines, c.head + R1R2Line(run.t, h) + c.tail);
    if (c.from_start == 0.0) {
      EXPECT_GT(run.t, 0.4);
      cellfit::testing::ExpectClose(std::exp(-run.t), run.y[0], 1e-4, "y at TCUR");
    } else if (c.idid == -12) {
      EXPECT_EQ(run.iwork()[iw::conv_fail_count], 5);  // five artificial step sizes tried
    }
  }
}

}  // namespace
}  // namespace cellfit::dae::testing
