// Accuracy of whole integrations through dae_integrate, with the options the cell simulation
// uses, against closed-form solutions and conservation laws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "dae_run.hpp"
#include "test_support.hpp"

namespace cellfit::dae::testing {
namespace {

// Global errors of a BDF integration with local error control stay within a modest multiple
// of the tolerance on these smooth problems; 25 leaves room for the error accumulated over
// about a hundred output intervals without hiding an order or scaling fault (those show up as
// factors of 100 and more).
constexpr double kGlobalErrorFactor = 25.0;

// Scaled error |y - exact| / (rtol |exact| + atol), the quantity the integrator controls.
double ScaledError(double y, double exact, double rtol, double atol) {
  return std::fabs(y - exact) / (rtol * std::fabs(exact) + atol);
}

// y' = -lambda (y - cos t) - sin t, y(0) = 2: y = cos t + exp(-lambda t), a fast transient
// (lambda = 1e4) onto a slow solution.
void StiffScalar(const double& t, const double* y, const double* yp, const double&, double* g, int&,
                 double* rdata, int*, void*) {
  const double lambda = rdata[0];
  g[0] = yp[0] + lambda * (y[0] - std::cos(t)) + std::sin(t);
}

TEST(DaeAccuracy, StiffScalarEquationFollowsClosedForm) {
  for (double tol : {1e-4, 1e-6, 1e-8}) {
    SCOPED_TRACE(tol);
    DaeRun run(1, 0, StiffScalar);
    run.rdata[0] = 1e4;
    run.SetTolerance(tol, tol);
    run.y[0] = 2.0;
    double worst = 0.0;
    double tout = 0.0;
    for (int k = 1; k <= 100; ++k) {
      tout = tout + 0.1;
      ASSERT_EQ(run.Call(tout), 3);
      ASSERT_EQ(run.t, tout);
      const double exact = std::cos(tout) + std::exp(-1e4 * tout);
      worst = std::max(worst, ScaledError(run.y[0], exact, tol, tol));
      // The derivative is that of the interpolating polynomial: one order less accurate.
      cellfit::testing::ExpectClose(-std::sin(tout), run.yprime[0], 1e3 * tol, "y'");
    }
    std::printf("stiff scalar tol %.0e: max scaled error %.3g, steps %d\n", tol, worst,
                run.steps());
    EXPECT_LE(worst, kGlobalErrorFactor);
  }
}

TEST(DaeAccuracy, MaximumOrderStepBoundAndComputedInitialStep) {
  const struct {
    const char* name;
    std::function<void(DaeRun&)> set;
  } cases[] = {
      {"MAXORD 2",
       [](DaeRun& r) {
         r.info()[info::max_order_given] = 1;
         r.iwork()[iw::max_order] = 2;
       }},
      {"HMAX 0.05",
       [](DaeRun& r) {
         r.info()[info::use_hmax] = 1;
         r.rwork()[rw::hmax] = 0.05;
       }},
      {"H0 computed", [](DaeRun& r) { r.info()[info::initial_step_given] = 0; }},
  };
  const double tol = 1e-6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaeRun run(1, 0, StiffScalar);
    run.rdata[0] = 1e4;
    run.SetTolerance(tol, tol);
    run.y[0] = 2.0;
    c.set(run);
    double worst = 0.0;
    double tout = 0.0;
    for (int k = 1; k <= 20; ++k) {
      tout = tout + 0.1;
      ASSERT_EQ(run.Call(tout), 3);
      worst =
          std::max(worst, ScaledError(run.y[0], std::cos(tout) + std::exp(-1e4 * tout), tol, tol));
      EXPECT_LE(run.iwork()[iw::order_used], run.iwork()[iw::max_order]);
      if (run.info()[info::use_hmax] == 1) {
        EXPECT_LE(std::fabs(run.rwork()[rw::last_h]), 0.05);
      }
    }
    EXPECT_LE(worst, kGlobalErrorFactor);
    if (run.info()[info::use_hmax] == 1) {
      EXPECT_GE(run.steps(), 40);
    }
  }
}

// Semi-explicit index-1 DAE with a nonlinear constraint:
//   y1' = y2,   y2 + y2^3 = s + s^3 with s = 2 cos t - y1,
// so y2 = 2 cos t - y1 and y1' = -y1 + 2 cos t. From y1(0) = 1: y1 = cos t + sin t,
// y2 = cos t - sin t, y1'(0) = 1.
void SemiExplicit(const double& t, const double* y, const double* yp, const double&, double* g,
                  int&, double*, int*, void*) {
  const double s = 2.0 * std::cos(t) - y[0];
  g[0] = yp[0] - y[1];
  g[1] = y[1] + y[1] * y[1] * y[1] - (s + s * s * s);
}

struct StartGuess {
  const char* name;
  double y2;
  double yp1;
};

TEST(DaeAccuracy, SemiExplicitIndexOneDifferentialAndAlgebraicParts) {
  // The consistent start (y2 = 1, y1' = 1) and a wrong one that the initial-value
  // computation must correct before the first step.
  for (const StartGuess guess :
       {StartGuess{"consistent", 1.0, 1.0}, StartGuess{"wrong", 3.0, -4.0}}) {
    for (double tol : {1e-4, 1e-6, 1e-8}) {
      SCOPED_TRACE(std::string(guess.name) + " " + std::to_string(tol));
      DaeRun run(2, 0, SemiExplicit);
      run.SetAlgebraic(2);
      run.SetTolerance(tol, tol);
      run.y = {1.0, guess.y2};
      run.yprime = {guess.yp1, 0.0};
      double worst1 = 0.0;
      double worst2 = 0.0;
      double tout = 0.0;
      for (int k = 1; k <= 100; ++k) {
        tout = tout + 0.1;
        ASSERT_EQ(run.Call(tout), 3);
        const double c = std::cos(tout);
        const double s = std::sin(tout);
        worst1 = std::max(worst1, ScaledError(run.y[0], c + s, tol, tol));
        worst2 = std::max(worst2, ScaledError(run.y[1], c - s, tol, tol));
        if (k == 1) {
          // The first output already lies on the consistent solution.
          cellfit::testing::ExpectClose(c - s, run.y[1], 50 * tol, "y2 at the first output");
        }
      }
      std::printf("semi-explicit %s tol %.0e: max scaled error y1 %.3g y2 %.3g, steps %d\n",
                  guess.name, tol, worst1, worst2, run.steps());
      EXPECT_LE(worst1, kGlobalErrorFactor);
      EXPECT_LE(worst2, kGlobalErrorFactor);
    }
  }
}

// Robertson's kinetics with the mass balance as the algebraic equation:
//   y1' = -0.04 y1 + 1e4 y2 y3,  y2' = 0.04 y1 - 1e4 y2 y3 - 3e7 y2^2,  y1 + y2 + y3 = 1.
void Robertson(const double&, const double* y, const double* yp, const double&, double* g, int&,
               double*, int*, void*) {
  g[0] = yp[0] + 0.04 * y[0] - 1e4 * y[1] * y[2];
  g[1] = yp[1] - 0.04 * y[0] + 1e4 * y[1] * y[2] + 3e7 * y[1] * y[1];
  g[2] = y[0] + y[1] + y[2] - 1.0;
}

// Outputs 0.4, 4, 40, ..., 4e5; returns the values at each. The start (1, 0, 0) has y2 and y3
// at zero, so their weights are ATOL alone, and the finite-difference increments of the
// initial iteration matrix (sqrt(u) times the weight) must stay visible next to y1 = 1 and
// y1' = -0.04: that asks for ATOL(3) >= 1e-7 and ATOL(2) >= 1e-8.
std::vector<std::array<double, 3>> RunRobertson(double rtol, double atol_y1_y3, double atol_y2,
                                                DaeRun& run) {
  run.SetAlgebraic(3);
  run.rtol = {rtol, rtol, rtol};
  run.atol = {atol_y1_y3, atol_y2, atol_y1_y3};
  run.y = {1.0, 0.0, 0.0};
  run.yprime = {0.0, 0.0, 0.0};
  std::vector<std::array<double, 3>> values;
  double tout = 0.4;
  for (int k = 0; k <= 6; ++k, tout *= 10.0) {
    EXPECT_EQ(run.Call(tout), 3) << "tout " << tout;
    values.push_back({run.y[0], run.y[1], run.y[2]});
  }
  return values;
}

TEST(DaeAccuracy, RobertsonConservesMassAndConverges) {
  // Ten times tighter in absolute terms than the tightest run compared with it, and 1e-10
  // relative.
  DaeRun reference_run(3, 0, Robertson);
  const auto reference = RunRobertson(1e-10, 1e-7, 1e-8, reference_run);
  for (double tol : {1e-4, 1e-5, 1e-6}) {
    SCOPED_TRACE(tol);
    DaeRun run(3, 0, Robertson);
    const auto values = RunRobertson(tol, tol, 0.1 * tol, run);
    double worst = 0.0;
    double worst_sum = 0.0;
    for (std::size_t k = 0; k < values.size(); ++k) {
      const auto& v = values[k];
      // The constraint is linear, so interpolation between steps keeps it; what remains is
      // the corrector's last Newton correction (below a third of a weight unit) times the
      // relative error of the finite-difference matrix row (u |y| / (sqrt(u) w), about 1e-2
      // here): a few thousandths of the tolerance.
      worst_sum = std::max(worst_sum, std::fabs(v[0] + v[1] + v[2] - 1.0));
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GE(v[i], -run.atol[i]) << "component " << i + 1;
        worst = std::max(worst, ScaledError(v[i], reference[k][i], run.rtol[i], run.atol[i]));
      }
    }
    std::printf(
        "robertson tol %.0e: max scaled error vs reference %.3g, max |sum - 1| %.3g, steps %d, "
        "residuals %d, matrices %d\n",
        tol, worst, worst_sum, run.steps(), run.iwork()[iw::residual_count],
        run.iwork()[iw::matrix_count]);
    EXPECT_LE(worst_sum, 0.02 * tol);
    EXPECT_LE(worst, kGlobalErrorFactor);
  }
}

}  // namespace
}  // namespace cellfit::dae::testing
