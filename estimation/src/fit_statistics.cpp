#include <cmath>
#include <limits>
#include <vector>

#include "cellfit/estimation.hpp"
#include "cellfit/numerics.hpp"

namespace cellfit::estimation {

FitStatistics fit_statistics(const double* x, const double* step, int count,
                             ResidualVector residuals, void* context) {
  constexpr int n = kParameterCount;
  const auto rows = static_cast<std::size_t>(count);
  FitStatistics result;

  std::vector<double> base(rows);
  residuals(context, x, base.data());
  for (double r : base) {
    if (!std::isnan(r)) result.sum_of_squares += r * r;
  }
  // Over (residuals - 5): 2 NDATA - 5 for one cycle, and also with the odd count that a
  // protocol's rest records can make.
  result.residual_variance = result.sum_of_squares / static_cast<double>(count - kParameterCount);

  // Central differences: their error is second order in the step, so a step well above the
  // simulation's own noise still gives accurate slopes.
  std::vector<double> jacobian(rows * n);
  std::vector<double> plus(rows), minus(rows);
  std::vector<bool> usable(rows, true);
  for (std::size_t i = 0; i < rows; ++i) usable[i] = !std::isnan(base[i]);
  double moved[n];
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < n; ++k) moved[k] = x[k];
    moved[j] = x[j] + step[j];
    residuals(context, moved, plus.data());
    moved[j] = x[j] - step[j];
    residuals(context, moved, minus.data());
    for (std::size_t i = 0; i < rows; ++i) {
      const double slope = (plus[i] - minus[i]) / (2.0 * step[j]);
      if (std::isnan(slope)) usable[i] = false;
      jacobian[i + rows * static_cast<std::size_t>(j)] = slope;
    }
  }

  // Normal matrix J'J over the usable rows, column-major.
  double normal[n * n] = {};
  for (std::size_t i = 0; i < rows; ++i) {
    if (!usable[i]) continue;
    ++result.rows_used;
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        normal[a + n * b] += jacobian[i + rows * static_cast<std::size_t>(a)] *
                             jacobian[i + rows * static_cast<std::size_t>(b)];
      }
    }
  }

  int pivots[n];
  int info = 0;
  numerics::dense_lu_factor(normal, n, n, pivots, info);
  if (info != 0) {
    result.singular = true;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int a = 0; a < n; ++a) {
      result.standard_error[a] = nan;
      for (int b = 0; b < n; ++b) result.correlation[a][b] = nan;
    }
    return result;
  }
  double covariance[n][n];  // covariance[b] is column b of s^2 (J'J)^-1
  for (int b = 0; b < n; ++b) {
    for (int a = 0; a < n; ++a) covariance[b][a] = (a == b) ? 1.0 : 0.0;
    numerics::dense_lu_solve(normal, n, n, pivots, covariance[b], 0);
    for (int a = 0; a < n; ++a) covariance[b][a] *= result.residual_variance;
  }
  for (int a = 0; a < n; ++a) result.standard_error[a] = std::sqrt(covariance[a][a]);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      result.correlation[a][b] =
          covariance[b][a] / (result.standard_error[a] * result.standard_error[b]);
    }
  }
  return result;
}

}  // namespace cellfit::estimation
