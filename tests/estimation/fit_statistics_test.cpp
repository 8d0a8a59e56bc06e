// Gauss-Newton statistics on linear models, where central differences are exact and the
// covariance has a closed form.
#include <gtest/gtest.h>

#include <cmath>

#include "cellfit/estimation.hpp"
#include "test_support.hpp"

namespace cellfit::estimation {
namespace {

using cellfit::testing::ExpectClose;

constexpr int kRecords = 8;
constexpr int kResiduals = 2 * kRecords;  // 16 rows, 2N - 5 = 11 degrees of freedom

// Column j of the design is row j + 1 of the 16 x 16 Sylvester-Hadamard matrix: entries +-1,
// mutually orthogonal, each of squared norm 16.
double Hadamard(int row, int column) {
  int bits = row & column;
  int parity = 0;
  while (bits != 0) {
    parity ^= bits & 1;
    bits >>= 1;
  }
  return parity != 0 ? -1.0 : 1.0;
}

struct LinearModel {
  double data[kResiduals];
  int nan_row = -1;  // a row the model cannot supply
};

void LinearResiduals(void* context, const double* x, double* r) {
  const auto& model = *static_cast<const LinearModel*>(context);
  for (int i = 0; i < kResiduals; ++i) {
    double fitted = 0.0;
    for (int j = 0; j < kParameterCount; ++j) fitted += Hadamard(i, j + 1) * x[j];
    r[i] = (i == model.nan_row) ? std::nan("") : model.data[i] - fitted;
  }
}

TEST(FitStatistics, OrthogonalDesignGivesClosedFormErrorsAndNoCorrelation) {
  LinearModel model;
  const double x[kParameterCount] = {0.5, -1.0, 2.0, 0.25, 3.0};
  // Data = design * x + a residual pattern orthogonal to every design column (column 6).
  for (int i = 0; i < kResiduals; ++i) {
    double fitted = 0.0;
    for (int j = 0; j < kParameterCount; ++j) fitted += Hadamard(i, j + 1) * x[j];
    model.data[i] = fitted + 0.01 * Hadamard(i, 6);
  }
  const double step[kParameterCount] = {1e-3, 1e-3, 1e-3, 1e-3, 1e-3};
  const FitStatistics s = fit_statistics(x, step, kResiduals, LinearResiduals, &model);

  ASSERT_FALSE(s.singular);
  EXPECT_EQ(s.rows_used, kResiduals);
  const double ss = kResiduals * 0.01 * 0.01;
  ExpectClose(ss, s.sum_of_squares, 1e-15, "sum of squares");
  ExpectClose(ss / 11.0, s.residual_variance, 1e-16, "variance");
  // (J'J)^-1 = I / 16, so every standard error is s / 4 and every correlation 0.
  for (int a = 0; a < kParameterCount; ++a) {
    ExpectClose(std::sqrt(ss / 11.0) / 4.0, s.standard_error[a], 1e-12, "standard error");
    for (int b = 0; b < kParameterCount; ++b) {
      ExpectClose(a == b ? 1.0 : 0.0, s.correlation[a][b], 1e-9, "correlation");
    }
  }
}

TEST(FitStatistics, RowsTheModelCannotSupplyAreLeftOut) {
  LinearModel model;
  const double x[kParameterCount] = {0.0, 0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < kResiduals; ++i) model.data[i] = 0.1 * Hadamard(i, 6);
  model.nan_row = 3;
  const double step[kParameterCount] = {0.1, 0.1, 0.1, 0.1, 0.1};
  const FitStatistics s = fit_statistics(x, step, kResiduals, LinearResiduals, &model);
  EXPECT_EQ(s.rows_used, kResiduals - 1);
  ExpectClose(15 * 0.01, s.sum_of_squares, 1e-15, "sum over the supplied rows");
  EXPECT_FALSE(s.singular);
}

TEST(FitStatistics, ParameterWithoutInfluenceIsSingular) {
  struct Flat {
    static void Residuals(void*, const double* x, double* r) {
      for (int i = 0; i < kResiduals; ++i) r[i] = 1.0 - x[0] - x[1] * i - x[2] * i * i - x[3];
    }
  };
  const double x[kParameterCount] = {0, 0, 0, 0, 0};
  const double step[kParameterCount] = {0.1, 0.1, 0.1, 0.1, 0.1};
  const FitStatistics s = fit_statistics(x, step, kResiduals, Flat::Residuals, nullptr);
  EXPECT_TRUE(s.singular);  // x5 never enters, and x1, x4 are indistinguishable
  EXPECT_TRUE(std::isnan(s.standard_error[0]));
}

}  // namespace
}  // namespace cellfit::estimation
