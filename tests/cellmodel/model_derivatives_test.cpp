// The hand-written derivatives of the three steps' residuals against central differences of
// the residuals themselves, at states across a cycle; and the cycle's voltage sensitivities
// from them against those from directional differences of the residuals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/cellmodel/cycle_sensitivities.hpp"
#include "cellfit/dae.hpp"
#include "cellfit/dae/sensitivities.hpp"
#include "test_support.hpp"

namespace cellfit::cellmodel {
namespace {

constexpr int n = kStateSize;

struct StepFunctions {
  const char* name;
  dae::ResidualFunction residual;
  dae::ResidualDerivatives derivatives;
};

const StepFunctions kSteps[] = {
    {"charge", residual_step1, derivatives_step1},
    {"hold", residual_step2, derivatives_step2},
    {"discharge", residual_step3, derivatives_step3},
};

struct StatePoint {
  const char* name;
  double y[n];
  double yprime[n];
  double x[kParameterCount];
};

const StatePoint kStates[] = {
    {"the start of a charge",
     {0.001, 93.9, 99.9, 0.001, 8000.0, 8000.0, 1.1},
     {2e-2, -2e-2, -2e-2, 2e-2, 4e-3, -4e-3, 0.0},
     {11.5, 12.0, 1.35, 20.0, 0.3}},
    {"mid-charge, unequal protons",
     {30.0, 63.9, 69.9, 30.0, 8100.0, 7900.0, 1.45},
     {2.1e-2, -2.0e-2, -2.2e-2, 1.9e-2, 4.0e-3, -3.0e-3, 0.0},
     {10.5, 13.0, 1.30, 21.0, 0.5}},
    {"a hold current as y7",
     {80.0, 14.0, 20.0, 79.0, 8300.0, 7700.0, 0.004},
     {1e-3, -1e-3, -1e-3, 1e-3, 1e-4, -1e-4, 0.0},
     {12.0, 11.0, 1.40, 19.0, 0.0}},
};

// G at (y, y', x) of one step with the example's current.
void residual_at(const StepFunctions& f, const double* y, const double* yprime, double* x,
                 double* g) {
  ModelData data{0.02};
  int ires = 0;
  int idata[1] = {0};
  f.residual(0.0, y, yprime, 0.0, g, ires, x, idata, &data);
}

TEST(ModelDerivatives, AgreeWithCentralDifferencesOfTheResiduals) {
  for (const StepFunctions& f : kSteps) {
    for (const StatePoint& p : kStates) {
      // A discharge never meets the uncharged cell: with y1 = 0.001 its anode term's argument
      // 0.5 sqrt(w + 4) - z cancels to 1e-7 of its terms, and the residual's own rounding
      // there swamps any difference quotient.
      if (f.residual == residual_step3 && p.y[0] < 1.0) continue;
      SCOPED_TRACE(std::string(f.name) + " at " + p.name);
      double y[n], yp[n], x[kParameterCount];
      std::copy(p.y, p.y + n, y);
      std::copy(p.yprime, p.yprime + n, yp);
      std::copy(p.x, p.x + kParameterCount, x);
      double gy[n * n], gyp[n * n], gp[n * kParameterCount];
      ModelData data{0.02};
      int idata[1] = {0};
      f.derivatives(0.0, y, yp, gy, gyp, gp, x, idata, &data);

      // Central differences with a step of 1e-4 of the variable (of 0.01 at least): their
      // truncation, h^2/6 times the third derivative, is largest for the logarithm of
      // y1 = 0.001 and stays below 1e-6 of a column's largest entry there; their rounding is
      // at most 4 u |terms| / 2h with terms of G below 10 (volts, c0 I, a current of 1 A).
      const auto check = [&](double* v, const double* analytic, const char* what, int c) {
        SCOPED_TRACE(std::string(what) + " " + std::to_string(c + 1));
        const double saved = *v;
        const double h = 1.0e-4 * std::max(std::fabs(saved), 1.0e-2);
        double gplus[n], gminus[n];
        *v = saved + h;
        const double taken_plus = *v - saved;
        residual_at(f, y, yp, x, gplus);
        *v = saved - h;
        const double taken_minus = saved - *v;
        residual_at(f, y, yp, x, gminus);
        *v = saved;
        double scale = 1.0e-12;
        for (int r = 0; r < n; ++r) scale = std::max(scale, std::fabs(analytic[r]));
        for (int r = 0; r < n; ++r) {
          const double difference = (gplus[r] - gminus[r]) / (taken_plus + taken_minus);
          const double rounding = 4.0 * 2.2e-16 * 10.0 / (taken_plus + taken_minus);
          EXPECT_NEAR(analytic[r], difference, 1.0e-6 * scale + rounding) << "row " << r + 1;
        }
      };
      for (int c = 0; c < n; ++c) check(&y[c], gy + n * c, "dG/dy", c);
      for (int c = 0; c < n; ++c) check(&yp[c], gyp + n * c, "dG/dy'", c);
      for (int c = 0; c < kParameterCount; ++c) check(&x[c], gp + n * c, "dG/dx", c);
    }
  }
}

TEST(CycleSensitivities, DerivativesAndDirectionalDifferencesAgree) {
  cellfit::testing::ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  const IntegratorSettings settings = read_integrator_settings();
  const ExperimentConditions conditions = read_experiment_conditions(196);
  const int ndata = 196;
  const auto size = static_cast<std::size_t>(n * ndata);
  std::vector<double> s1(size), s2(size), s3(size);
  const auto dv_size = static_cast<std::size_t>(kParameterCount * ndata);
  std::vector<double> exact1(dv_size), exact3(dv_size), diff1(dv_size), diff3(dv_size);
  const double x[kParameterCount] = {10.5, 13.0, 1.30, 21.0, 0.5};
  SensitivityCycleWorkspace exact, differences;
  differences.set_residual_derivatives(false);
  int idid = 0;
  bool valid = false;
  const CycleOutcome a = simulate_cycle_with_sensitivities(
      settings, conditions, exact, kParameterCount, x, idid, s1.data(), s2.data(), s3.data(), ndata,
      exact1.data(), exact3.data(), valid);
  ASSERT_TRUE(valid);
  const CycleOutcome b = simulate_cycle_with_sensitivities(
      settings, conditions, differences, kParameterCount, x, idid, s1.data(), s2.data(), s3.data(),
      ndata, diff1.data(), diff3.data(), valid);
  ASSERT_TRUE(valid);
  // Both solve the same linear equations on the same steps; the differences carry about 4e-11
  // of the residual's terms per evaluation and stop their iteration at its floor, which over
  // a cycle's some 800 steps stays within 1e-6 of each column.
  for (int j = 0; j < kParameterCount; ++j) {
    SCOPED_TRACE(j);
    for (const auto& [from_exact, from_differences, stored] :
         {std::tuple{&exact1, &diff1, a.outputs[0]}, std::tuple{&exact3, &diff3, a.outputs[2]}}) {
      ASSERT_EQ(stored, from_exact == &exact1 ? b.outputs[0] : b.outputs[2]);
      double column = 0.0;
      for (int k = 0; k < stored; ++k) {
        column = std::max(
            column, std::fabs((*from_exact)[static_cast<std::size_t>(k * kParameterCount + j)]));
      }
      for (int k = 0; k < stored; ++k) {
        const auto at = static_cast<std::size_t>(k * kParameterCount + j);
        EXPECT_NEAR((*from_exact)[at], (*from_differences)[at], 1.0e-6 * column) << "column " << k;
      }
    }
  }
}

}  // namespace
}  // namespace cellfit::cellmodel
