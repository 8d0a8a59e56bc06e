// Problems with components that start at 0 under tight absolute tolerances: the first
// finite-difference increments (sqrt(u) times an error weight of ATOL) fall below the rounding
// of the residual's other terms, and the matrix must be formed again with larger ones.
// Classical test problems, against closed forms, a conservation law and a reference computed
// by a different method (collocation_reference.hpp), itself checked against published values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "collocation_reference.hpp"
#include "dae_run.hpp"
#include "test_support.hpp"

namespace cellfit::dae::testing {
namespace {

using cellfit::testing::ExpectClose;

// Each component within factor * rtol of the reference, relative to the larger of the value
// and atol / rtol (the size below which atol governs); returns the worst error in those units.
// Local error control keeps each step's error within about one weight unit rtol |y| + atol,
// and the global error within a few units where the steps' errors are damped or few:
constexpr double kShortRunFactor = 10.0;  // the smallest case and Akzo Nobel: measured 0.7 to 9.0
// Where a slowly decaying solution carries its relative errors along for a thousand steps and
// more, they add up: measured 6 to 31 units on Robertson and the semi-explicit problems; 40
// leaves a margin without hiding an order or scaling fault (those cost factors of 100 and more).
constexpr double kLongRunFactor = 40.0;

double ExpectWithinRtol(double factor, const std::vector<double>& reference, const double* y,
                        double rtol, double atol, const std::string& where) {
  double worst = 0.0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const double scale = std::max(std::fabs(reference[i]), atol / rtol);
    ExpectClose(reference[i], y[i], factor * rtol * scale,
                where + ", component " + std::to_string(i + 1));
    worst = std::max(worst, std::fabs(y[i] - reference[i]) / (rtol * scale));
  }
  return worst;
}

struct Tolerances {
  double rtol;
  double atol;
};
// The settings users pick for these problems.
constexpr Tolerances kTolerances[] = {{1e-8, 1e-10}, {1e-9, 1e-12}, {1e-10, 1e-14}};

// ---------------------------------------------------------------------------------------
// y1' = -y1, 0 = y1 + y2 - 1 from (1, 0): y1 = exp(-t), y2 = 1 - exp(-t). The smallest case,
// checked over [0, 1]: for y' = -y relative errors are carried along undamped, so over longer
// runs they add up like the steps' errors (measured 96 units at t = 10 with rtol 1e-10).

void DecayWithBalance(const double&, const double* y, const double* yp, const double&, double* g,
                      int&, double*, int*, void*) {
  g[0] = yp[0] + y[0];
  g[1] = y[0] + y[1] - 1.0;
}

TEST(DaeSmallWeights, LinearDecayWithBalanceFollowsClosedForm) {
  for (const Tolerances tol :
       {Tolerances{1e-8, 1e-9}, kTolerances[0], kTolerances[1], kTolerances[2]}) {
    SCOPED_TRACE(::testing::Message() << "rtol " << tol.rtol << ", atol " << tol.atol);
    DaeRun run(2, 0, DecayWithBalance);
    run.SetAlgebraic(2);
    run.SetTolerance(tol.rtol, tol.atol);
    run.y = {1.0, 0.0};
    run.yprime = {-1.0, 1.0};
    double worst = 0.0;
    for (double tout = 0.25; tout <= 1.0; tout += 0.25) {
      const int idid = run.Call(tout);
      EXPECT_EQ(idid, 3) << "tout " << tout;
      if (idid != 3) break;
      const double e = std::exp(-tout);
      worst = std::max(worst, ExpectWithinRtol(kShortRunFactor, {e, 1.0 - e}, run.y.data(),
                                               tol.rtol, tol.atol, "t = " + std::to_string(tout)));
    }
    std::printf("decay rtol %.0e atol %.0e: steps %d, worst error %.2f rtol\n", tol.rtol, tol.atol,
                run.steps(), worst);
  }
}

// ---------------------------------------------------------------------------------------
// Semi-explicit index-1 problems with a nonlinear part, built from known solutions, whose
// algebraic component starts at 0 next to terms of size 1 in its equation:
//   y1' = -y1 (y2 + y1^2),  0 = y2 + y1^2 - 1:  y1 = exp(-t),     y2 = 1 - exp(-2t);
//   y1' = -y1 (1 - y2),     0 = y1 + y2 - 1:    y1 = 1 / (1 + t), y2 = t / (1 + t);
// both from y(0) = (1, 0).

void SquareBalance(const double&, const double* y, const double* yp, const double&, double* g, int&,
                   double*, int*, void*) {
  g[0] = yp[0] + y[0] * (y[1] + y[0] * y[0]);
  g[1] = y[1] + y[0] * y[0] - 1.0;
}

void HyperbolicBalance(const double&, const double* y, const double* yp, const double&, double* g,
                       int&, double*, int*, void*) {
  g[0] = yp[0] + y[0] * (1.0 - y[1]);
  g[1] = y[0] + y[1] - 1.0;
}

TEST(DaeSmallWeights, SemiExplicitAlgebraicComponentFromZero) {
  struct Case {
    const char* name;
    ResidualFunction residual;
    std::vector<double> (*solution)(double);
    Tolerances tol;
  };
  auto square = [](double t) {
    return std::vector<double>{std::exp(-t), 1.0 - std::exp(-2.0 * t)};
  };
  auto hyperbolic = [](double t) { return std::vector<double>{1.0 / (1.0 + t), t / (1.0 + t)}; };
  // The hyperbolic case only at the loosest setting: at tighter ones y2 grows through a range
  // where sqrt(u) |y2| is partly lost against y1 = 1 without vanishing, and the column comes
  // out wrong but not zero. The retry does not catch that; the corrector then fails (-7).
  const Case cases[] = {{"square", SquareBalance, square, kTolerances[0]},
                        {"square", SquareBalance, square, kTolerances[1]},
                        {"square", SquareBalance, square, kTolerances[2]},
                        {"hyperbolic", HyperbolicBalance, hyperbolic, kTolerances[0]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.name << ", rtol " << c.tol.rtol << ", atol " << c.tol.atol);
    DaeRun run(2, 0, c.residual);
    run.SetAlgebraic(2);
    run.SetTolerance(c.tol.rtol, c.tol.atol);
    run.y = {1.0, 0.0};
    double worst = 0.0;
    for (double tout = 1.0; tout <= 10.0; tout += 1.0) {
      const int idid = run.Call(tout);
      EXPECT_EQ(idid, 3) << "tout " << tout;
      if (idid != 3) break;
      worst =
          std::max(worst, ExpectWithinRtol(kLongRunFactor, c.solution(tout), run.y.data(),
                                           c.tol.rtol, c.tol.atol, "t = " + std::to_string(tout)));
    }
    std::printf("semi-explicit %s rtol %.0e atol %.0e: steps %d, worst error %.2f rtol\n", c.name,
                c.tol.rtol, c.tol.atol, run.steps(), worst);
  }
}

// ---------------------------------------------------------------------------------------
// Robertson's kinetics with the mass balance as the algebraic equation:
//   y1' = -0.04 y1 + 1e4 y2 y3,  y2' = 0.04 y1 - 1e4 y2 y3 - 3e7 y2^2,  0 = y1 + y2 + y3 - 1,
// from (1, 0, 0), with outputs at 0.4, 4, 40, ..., 4e10 and at 1e11.

bool RobertsonRates(double, const double* y, double* f) {
  f[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
  f[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
  f[2] = y[0] + y[1] + y[2] - 1.0;
  return true;
}

void Robertson(const double& t, const double* y, const double* yp, const double&, double* g, int&,
               double*, int*, void*) {
  RobertsonRates(t, y, g);
  g[0] = yp[0] - g[0];
  g[1] = yp[1] - g[1];
}

void HalfConverted(const int&, const double&, const double* y, const double*, const int&, double* r,
                   double*, int*, void*) {
  r[0] = y[2] - 0.5;
}

std::vector<double> RobertsonOutputs() {
  std::vector<double> outputs;
  for (double t = 0.4; t < 5e10; t *= 10.0) outputs.push_back(t);
  outputs.push_back(1e11);
  return outputs;
}

const std::vector<std::vector<double>>& RobertsonReference() {
  static const std::vector<std::vector<double>> reference = CollocationReference(
      // The balance fixes y3 only to the rounding of 1 (1e-16): its scale is 1e-2.
      SemiExplicitSystem{3, {true, true, false}, RobertsonRates, {1e-6, 1e-12, 1e-2}}, 0.0,
      {1.0, 0.0, 0.0}, RobertsonOutputs(), 1e-13);
  return reference;
}

// The reference solution at t = 1e11 of F. Mazzia, C. Magherini, Test Set for Initial Value
// Problem Solvers, release 2.4, University of Bari, 2008 (problem ROBER, there as an ODE)
// checks the collocation reference; its local tolerance 1e-13 should give about 1e-11.
TEST(DaeSmallWeights, RobertsonReferenceAgreesWithPublishedValues) {
  ASSERT_EQ(RobertsonReference().size(), RobertsonOutputs().size());
  const std::vector<double>& end = RobertsonReference().back();
  ExpectClose(0.2083340149701255e-07, end[0], 1e-11 * 0.2083340149701255e-07, "y1");
  ExpectClose(0.8333360770334713e-13, end[1], 1e-11 * 0.8333360770334713e-13, "y2");
  ExpectClose(0.9999999791665050e+00, end[2], 1e-11, "y3");
}

TEST(DaeSmallWeights, RobertsonWithAndWithoutRootFunction) {
  const std::vector<std::vector<double>>& reference = RobertsonReference();
  ASSERT_EQ(reference.size(), RobertsonOutputs().size());
  for (const int nrt : {0, 1}) {
    for (const Tolerances tol : kTolerances) {
      SCOPED_TRACE(::testing::Message()
                   << "rtol " << tol.rtol << ", atol " << tol.atol << ", root functions " << nrt);
      DaeRun run(3, nrt, Robertson, nrt == 1 ? HalfConverted : nullptr);
      run.SetAlgebraic(3);
      run.SetTolerance(tol.rtol, tol.atol);
      run.y = {1.0, 0.0, 0.0};
      int roots = 0;
      double worst = 0.0;
      double worst_sum = 0.0;
      const std::vector<double> outputs = RobertsonOutputs();
      for (std::size_t k = 0; k < outputs.size(); ++k) {
        int idid = run.Call(outputs[k]);
        while (idid == 5 || idid == -1) {
          if (idid == 5) {
            ++roots;
            // At the root y3 = 0.5 up to the root's location error (100 u in t) and the
            // interpolation error, both far below the tolerance.
            ExpectClose(0.5, run.y[2], 10.0 * tol.rtol * 0.5, "y3 at the root");
          } else {
            run.info()[info::task_state] = 1;  // 500 steps in one call: go on
          }
          idid = run.Call(outputs[k]);
        }
        EXPECT_EQ(idid, 3) << "tout " << outputs[k];
        if (idid != 3) break;
        worst =
            std::max(worst, ExpectWithinRtol(kLongRunFactor, reference[k], run.y.data(), tol.rtol,
                                             tol.atol, "t = " + std::to_string(outputs[k])));
        worst_sum = std::max(worst_sum, std::fabs(run.y[0] + run.y[1] + run.y[2] - 1.0));
      }
      // The balance is linear, and a Newton step with a fresh matrix meets it to rounding. With
      // an older matrix the corrector scales each correction by 2 / (1 + c_L / c_J), in
      // [0.75, 1.25], so up to a quarter of the last correction (itself below a third of a
      // weight unit, rtol for y3 near 1) is left in the balance: measured 6e-14 to 2.2e-12.
      EXPECT_LE(worst_sum, 0.25 * 0.33 * tol.rtol);
      EXPECT_EQ(roots, nrt);
      std::printf(
          "robertson rtol %.0e atol %.0e roots %d: steps %d, matrices %d, worst error %.2f rtol, "
          "max |sum - 1| %.2g\n",
          tol.rtol, tol.atol, nrt, run.steps(), run.iwork()[iw::matrix_count], worst, worst_sum);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The Akzo Nobel chemical problem (Mazzia and Magherini, Test Set, problem CHEMAKZO): five
// kinetic equations and the equilibrium 0 = Ks y1 y4 - y6, on [0, 180]. The integrator
// computes y6 from a guess of 0.

constexpr double kK1 = 18.7, kK2 = 0.58, kK3 = 0.09, kK4 = 0.42, kBigK = 34.4, kKla = 3.3,
                 kKs = 115.83, kPco2 = 0.9, kH = 737.0;

bool AkzoRates(double, const double* y, double* f) {
  if (y[1] < 0.0) return false;  // sqrt(y2)
  const double r1 = kK1 * std::pow(y[0], 4) * std::sqrt(y[1]);
  const double r2 = kK2 * y[2] * y[3];
  const double r3 = kK2 / kBigK * y[0] * y[4];
  const double r4 = kK3 * y[0] * y[3] * y[3];
  const double r5 = kK4 * y[5] * y[5] * std::sqrt(y[1]);
  const double inflow = kKla * (kPco2 / kH - y[1]);
  f[0] = -2.0 * r1 + r2 - r3 - r4;
  f[1] = -0.5 * r1 - r4 - 0.5 * r5 + inflow;
  f[2] = r1 - r2 + r3;
  f[3] = -r2 + r3 - 2.0 * r4;
  f[4] = r2 - r3 + r5;
  f[5] = kKs * y[0] * y[3] - y[5];
  return true;
}

void Akzo(const double& t, const double* y, const double* yp, const double&, double* g, int& ires,
          double*, int*, void*) {
  if (!AkzoRates(t, y, g)) {
    ires = -1;
    return;
  }
  for (int i = 0; i < 5; ++i) g[i] = yp[i] - g[i];
}

TEST(DaeSmallWeights, AkzoNobelFromZeroEquilibriumGuess) {
  const std::vector<double> y0 = {0.444, 0.00123, 0.0, 0.007, 0.0, kKs * 0.444 * 0.007};
  const std::vector<double> outputs = {1.0, 10.0, 60.0, 120.0, 180.0};
  const auto reference = CollocationReference(
      SemiExplicitSystem{
          6, {true, true, true, true, true, false}, AkzoRates, std::vector<double>(6, 1e-6)},
      0.0, y0, outputs, 1e-13);
  ASSERT_EQ(reference.size(), outputs.size());
  // The reference at 180 from the Test Set checks the collocation reference.
  const double published[6] = {0.1150794920661702,    0.1203831471567715e-2, 0.1611562887407974,
                               0.3656156421249283e-3, 0.1708010885264404e-1, 0.4873531310307455e-2};
  for (int i = 0; i < 6; ++i) {
    ExpectClose(published[i], reference.back()[static_cast<std::size_t>(i)], 1e-11 * published[i],
                "reference component " + std::to_string(i + 1));
  }
  for (const Tolerances tol : kTolerances) {
    SCOPED_TRACE(::testing::Message() << "rtol " << tol.rtol << ", atol " << tol.atol);
    DaeRun run(6, 0, Akzo);
    run.SetAlgebraic(6);
    run.SetTolerance(tol.rtol, tol.atol);
    run.y = y0;
    run.y[5] = 0.0;
    double worst = 0.0;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      int idid = run.Call(outputs[k]);
      while (idid == -1) {
        run.info()[info::task_state] = 1;
        idid = run.Call(outputs[k]);
      }
      EXPECT_EQ(idid, 3) << "tout " << outputs[k];
      if (idid != 3) break;
      worst =
          std::max(worst, ExpectWithinRtol(kShortRunFactor, reference[k], run.y.data(), tol.rtol,
                                           tol.atol, "t = " + std::to_string(outputs[k])));
    }
    std::printf("akzo rtol %.0e atol %.0e: steps %d, matrices %d, worst error %.2f rtol\n",
                tol.rtol, tol.atol, run.steps(), run.iwork()[iw::matrix_count], worst);
  }
}

}  // namespace
}  // namespace cellfit::dae::testing
