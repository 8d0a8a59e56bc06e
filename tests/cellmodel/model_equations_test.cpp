// The residuals of the three steps against closed forms (the Nernst term at zero current, the
// kinetic term as an inverse hyperbolic sine, the proton balance) and against each other: the
// hold is the charge with the current as unknown, the discharge the charge with the current
// reversed.
#include <gtest/gtest.h>

#include <cmath>

#include "cellfit/cellmodel.hpp"
#include "cellfit/dae.hpp"
#include "test_support.hpp"

namespace cellfit::cellmodel {
namespace {

using cellfit::testing::ExpectClose;

constexpr double f1 = 0.02567945856;
constexpr double f2 = 0.05135891712;

// The integrator's call of a residual at (y, y'), with current `current` in XDATA.
struct Residual {
  double gval[kStateSize];
  Residual(dae::ResidualFunction residual, const double* y, const double* yprime, const double* x,
           double current) {
    double parameters[kParameterCount];
    for (int i = 0; i < kParameterCount; ++i) parameters[i] = x[i];
    ModelData data{current};
    int ires = 0;
    int idata[1] = {0};
    residual(0.0, y, yprime, 0.0, gval, ires, parameters, idata, &data);
    EXPECT_EQ(ires, 0);
  }
  double operator()(int element) const { return gval[element - 1]; }
};

constexpr double kStep1Start[kStateSize] = {0.001, 93.9, 99.9, 0.001, 8000.0, 8000.0, 1.1};
constexpr double kZero[kStateSize] = {};
// A state in the middle of a charge, unequal proton amounts, and the example's parameters.
constexpr double kMidCharge[kStateSize] = {30.0, 63.9, 69.9, 30.0, 8100.0, 7900.0, 1.45};
constexpr double kRates[kStateSize] = {2.1e-2, -2.0e-2, -2.2e-2, 1.9e-2, 4.0e-3, -3.0e-3, 0.0};
constexpr double kExampleX[kParameterCount] = {11.5, 12.0, 1.35, 20.0, 0.3};

double nernst_log(const double* y) {
  return std::log(y[0]) + std::log(1.0e-6) + std::log(y[3]) + 2.0 * std::log(y[4]) -
         std::log(y[1]) - std::log(y[2]);
}

TEST(ModelEquations, AtZeroCurrentTheVoltageResidualIsTheNernstTerm) {
  struct Case {
    const char* name;
    double x[kParameterCount];
  };
  const Case cases[] = {{"x = 0", {0, 0, 0, 0, 0}}, {"example x", {11.5, 12.0, 1.35, 20.0, 0.3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Residual g(residual_step1, kStep1Start, kZero, c.x, 0.0);
    // Q = 0.001 * 1e-6 * 0.001 * 8000^2 / (93.9 * 99.9); both kinetic logarithms are ln(1).
    ExpectClose(c.x[2] - 1.1 + f1 * nernst_log(kStep1Start), g(7), 1.0e-14, "GVAL(7)");
    // y5 = y6 and no current: the proton exchange cancels exactly.
    EXPECT_EQ(g(5), 0.0);
    EXPECT_EQ(g(6), 0.0);
  }
}

TEST(ModelEquations, KineticTermsAreInverseHyperbolicSines) {
  const double current = 0.02;
  const Residual g(residual_step1, kMidCharge, kRates, kExampleX, current);
  const double* y = kMidCharge;
  const double R = std::exp(kExampleX[3]);
  const double S = 1.0 / (y[4] + y[5]);
  // z = I * 0.02253101997 / k / sqrt(pair product); the constant of w is 4 * 0.0225...^2 to
  // ten digits, so the logarithmic form equals asinh(z) to about 1e-12 V.
  const double z1 = current * 0.02253101997 / std::exp(-kExampleX[0]) / std::sqrt(y[0] * y[1]);
  const double z2 = current * 0.02253101997 / std::exp(-kExampleX[1]) / std::sqrt(y[2] * y[3]);
  ASSERT_GT(z1, 0.5);  // the kinetic terms matter at this state
  const double expected = kExampleX[2] - y[6] + f1 * nernst_log(y) +
                          1.913709851e-7 * current * R * S + kExampleX[4] * current +
                          f2 * std::asinh(z1) + f2 * std::asinh(z2);
  ExpectClose(expected, g(7), 1.0e-10, "GVAL(7)");

  // Discharge: the current reverses, so do the kinetic overpotentials.
  const Residual g3(residual_step3, kMidCharge, kRates, kExampleX, current);
  const double expected3 = kExampleX[2] - y[6] + f1 * nernst_log(y) -
                           1.913709851e-7 * current * R * S - kExampleX[4] * current -
                           f2 * std::asinh(z1) - f2 * std::asinh(z2);
  ExpectClose(expected3, g3(7), 1.0e-10, "step 3 GVAL(7)");
}

TEST(ModelEquations, ProtonsChangeOnlyWithTheCurrent) {
  // GVAL(5) + GVAL(6) = y5' + y6' - 2.072853838 I: the exchange between y5 and y6 and the
  // membrane terms conserve the protons (up to rounding of terms of size c0 * I).
  const double current = 0.02;
  const struct {
    dae::ResidualFunction residual;
    double current_in_terms;
  } cases[] = {{residual_step1, current}, {residual_step3, -current}};
  for (const auto& c : cases) {
    const Residual g(c.residual, kMidCharge, kRates, kExampleX, current);
    ExpectClose(kRates[4] + kRates[5] - 2.072853838 * c.current_in_terms, g(5) + g(6), 1.0e-15,
                "GVAL(5) + GVAL(6)");
  }
}

TEST(ModelEquations, DischargeIsChargeWithReversedCurrentButOneCoefficient) {
  const double current = 0.02;
  const Residual discharge(residual_step3, kMidCharge, kRates, kExampleX, current);
  const Residual reversed(residual_step1, kMidCharge, kRates, kExampleX, -current);
  // Negation is exact, so the identity holds bit for bit.
  for (int i : {1, 2, 4, 5, 6, 7}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(discharge(i), reversed(i));
  }
  // GVAL(3) has -2.158065456e-9 I m y2 where the reversed charge has -2.138034863e-9 I m y2.
  const double m = std::exp(kExampleX[3]) / (kMidCharge[4] + kMidCharge[5]);
  const double difference = -(2.158065456e-9 - 2.138034863e-9) * current * m * kMidCharge[1];
  ASSERT_GT(std::fabs(difference), 1.0e-7);
  // The residual's size is c0 * I ~ 0.02; its rounding stays below 1e-16.
  ExpectClose(difference, discharge(3) - reversed(3), 1.0e-15, "GVAL(3) difference");
}

TEST(ModelEquations, HoldIsChargeWithTheCurrentAsUnknown) {
  const double current = 0.02;
  double charge_state[kStateSize], hold_state[kStateSize];
  for (int i = 0; i < kStateSize; ++i) charge_state[i] = hold_state[i] = kMidCharge[i];
  charge_state[6] = kHoldVoltage;  // the charge at the held voltage ...
  hold_state[6] = current;         // ... is the hold at the charge current
  const Residual charge(residual_step1, charge_state, kRates, kExampleX, current);
  // XDATA of the hold is ignored.
  const Residual hold(residual_step2, hold_state, kRates, kExampleX, 99.0);
  for (int i = 1; i <= kStateSize; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hold(i), charge(i));
  }
}

TEST(ModelEquations, RootFunctionsMeasureFromTheSinglePrecisionThresholds) {
  const struct {
    dae::RootFunction root;
    float threshold;
  } cases[] = {{root_step1, 1.7f}, {root_step2, 0.0003f}, {root_step3, 0.8f}};
  const double y[kStateSize] = {1, 2, 3, 4, 5, 6, 1.25};
  for (const auto& c : cases) {
    double rval[1] = {0.0};
    const int neq = kStateSize, nrt = 1;
    c.root(neq, 0.0, y, y, nrt, rval, nullptr, nullptr, nullptr);
    EXPECT_EQ(rval[0], 1.25 - static_cast<double>(c.threshold));
  }
}

}  // namespace
}  // namespace cellfit::cellmodel
