#include <cmath>
#include <limits>
#include <vector>

#include "../../dae/src/integrator_core.hpp"
#include "test_support.hpp"

namespace cellfit::dae::detail {
namespace {

using cellfit::testing::ExpectClose;

TEST(CoreUnitRoundoff, IsTwoToTheMinus52) {
  EXPECT_EQ(unit_roundoff(), std::ldexp(1.0, -52));
}

TEST(CoreErrorWeights, VectorAndScalarTolerances) {
  const double rtol[3] = {0.5, 0.0, 2.0};
  const double atol[3] = {1.0, 3.0, 0.0};
  const double v[3] = {-4.0, 7.0, 0.25};
  double wt[3];
  set_error_weights(3, 1, rtol, atol, v, wt, nullptr, nullptr);
  EXPECT_EQ(wt[0], 3.0);
  EXPECT_EQ(wt[1], 3.0);  // RTOL = 0: the absolute tolerance alone
  EXPECT_EQ(wt[2], 0.5);
  set_error_weights(3, 0, rtol, atol, v, wt, nullptr, nullptr);  // only element 1 is read
  EXPECT_EQ(wt[0], 3.0);
  EXPECT_EQ(wt[1], 4.5);
  EXPECT_EQ(wt[2], 1.125);
}

TEST(CoreErrorWeights, InvertReportsFirstNonPositiveAndKeepsWeights) {
  double wt[5] = {1.0, 2.0, 0.0, 4.0, -1.0};
  int ier = -1;
  invert_weights(5, wt, ier);
  EXPECT_EQ(ier, 3);
  EXPECT_EQ(wt[0], 1.0);
  EXPECT_EQ(wt[1], 2.0);
  double good[2] = {4.0, 0.5};
  invert_weights(2, good, ier);
  EXPECT_EQ(ier, 0);
  EXPECT_EQ(good[0], 0.25);
  EXPECT_EQ(good[1], 2.0);
  // ATOL = 0 and a zero component give a zero weight, which the inversion reports.
  const double rtol = 1e-6, atol = 0.0, v[2] = {1.0, 0.0};
  double w[2];
  set_error_weights(2, 0, &rtol, &atol, v, w, nullptr, nullptr);
  invert_weights(2, w, ier);
  EXPECT_EQ(ier, 2);
}

TEST(CoreWeightedNorm, ClosedForms) {
  const double zero[3] = {0.0, 0.0, 0.0};
  const double rwt[4] = {2.0, 0.5, 1.0, 4.0};
  EXPECT_EQ(weighted_rms_norm(3, zero, rwt, nullptr, nullptr), 0.0);
  // A single nonzero scaled entry s gives |s| / sqrt(N).
  const double single[4] = {0.0, -6.0, 0.0, 0.0};
  ExpectClose(3.0 / 2.0, weighted_rms_norm(4, single, rwt, nullptr, nullptr), 1e-15);
  // Scaled entries (2, 2, 2, 2): RMS 2.
  const double v[4] = {1.0, 4.0, 2.0, 0.5};
  EXPECT_EQ(weighted_rms_norm(4, v, rwt, nullptr, nullptr), 2.0);
  // The scaling keeps huge and tiny vectors from overflowing or underflowing.
  const double ones[2] = {1.0, 1.0};
  const double big[2] = {1e300, 1e300};
  const double tiny[2] = {1e-300, 1e-300};
  ExpectClose(1e300, weighted_rms_norm(2, big, ones, nullptr, nullptr), 1e285);
  ExpectClose(1e-300, weighted_rms_norm(2, tiny, ones, nullptr, nullptr), 1e-315);
  // Only the first N elements count.
  EXPECT_EQ(weighted_rms_norm(1, v, rwt, nullptr, nullptr), 2.0);
}

// A polynomial history built from p(t) = 1 + 2t - 3t^2 + 0.5t^3 on the points
// t0 = 1 (TCUR), 0.5, 0.25, -0.25 (steps 0.5, 0.25, 0.5): the modified divided differences
// phi_(j+1) = psi_1 ... psi_j p[t0..tj] make the interpolant reproduce p exactly.
TEST(CoreInterpolation, ReproducesCubicHistory) {
  auto p = [](double t) { return 1.0 + 2.0 * t - 3.0 * t * t + 0.5 * t * t * t; };
  auto dp = [](double t) { return 2.0 - 6.0 * t + 1.5 * t * t; };
  const double ts[4] = {1.0, 0.5, 0.25, -0.25};
  double dd[4][4];
  for (int i = 0; i < 4; ++i) dd[i][0] = p(ts[i]);
  for (int j = 1; j < 4; ++j) {
    for (int i = 0; i + j < 4; ++i)
      dd[i][j] = (dd[i][j - 1] - dd[i + 1][j - 1]) / (ts[i] - ts[i + j]);
  }
  double hsum[6] = {0.5, 0.75, 1.25, 1.0, 1.0, 1.0};
  // Two identical components in a column length of 3 (the third row is never read).
  double diff[3 * 4];
  double scale = 1.0;
  for (int j = 0; j < 4; ++j) {
    if (j > 0) scale *= hsum[j - 1];
    diff[3 * j] = diff[3 * j + 1] = scale * dd[0][j];
    diff[3 * j + 2] = std::numeric_limits<double>::quiet_NaN();
  }
  for (double xout : {1.0, 0.9, 0.3, -0.25, 1.4}) {
    SCOPED_TRACE(xout);
    double y[2], yp[2];
    interpolate_solution(1.0, xout, y, yp, 2, 3, 3, diff, hsum);
    // Values of order 1, built from a few roundings each.
    ExpectClose(p(xout), y[0], 1e-14);
    ExpectClose(dp(xout), yp[0], 1e-13);
    EXPECT_EQ(y[0], y[1]);
  }
  for (int kused = 1; kused <= 3; ++kused) {
    double y[2], yp[2];
    interpolate_solution(1.0, 1.0, y, yp, 2, 3, kused, diff, hsum);
    EXPECT_EQ(y[0], diff[0]);  // exactly column 1 at TCUR
  }
  double y[2], yp[2];
  interpolate_solution(1.0, 0.7, y, yp, 2, 3, 1, diff, hsum);
  EXPECT_EQ(yp[0], diff[3] / hsum[0]);
}

}  // namespace
}  // namespace cellfit::dae::detail
