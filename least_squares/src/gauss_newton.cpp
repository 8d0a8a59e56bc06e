/*
 * Turns residuals and their Jacobian into the statistics of a fit: variance, standard errors and
 * correlations. gauss_newton_at builds the Jacobian by finite differences in forward_jacobian and
 * passes it to gauss_newton, which inverts J'J over the free parameters. J is row-major with a
 * column for each parameter, fixed ones included, so both functions index it as J[i * n + j].
 * Failures come back as a reason text with NaN statistics, not as exceptions.
 */
#include "cellfit/least_squares/gauss_newton.hpp"

#include <cmath>
#include <limits>

#include "cellfit/numerics.hpp"

namespace cellfit::least_squares {

GaussNewton gauss_newton(const double* r, const double* J, int rows, const bool* free) {
  constexpr int n = kParameterCount;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  GaussNewton result;
  estimation::FitStatistics& s = result.statistics;
  for (int a = 0; a < n; ++a) {
    s.standard_error[a] = nan;
    for (int b = 0; b < n; ++b) s.correlation[a][b] = nan;
  }
  // Each early return passes through here before any standard error or correlation is written, so
  // those are still NaN; sums already formed stay in the result.
  const auto unavailable = [&](const char* reason) {
    s.singular = true;
    result.unavailable_reason = reason;
    return result;
  };

  // Maps reduced column a back to parameter columns[a]; results are written through it, so fixed
  // parameters keep their NaN.
  int columns[n];
  int m = 0;
  for (int j = 0; j < n; ++j) {
    if (free[j]) columns[m++] = j;
  }
  for (int i = 0; i < rows; ++i) {
    if (!std::isfinite(r[i])) return unavailable("a residual is not finite");
    s.sum_of_squares += r[i] * r[i];
    for (int j = 0; j < n; ++j) {
      if (!std::isfinite(J[i * n + j])) return unavailable("the Jacobian is not finite");
    }
  }
  s.rows_used = rows;
  s.residual_variance = s.sum_of_squares / static_cast<double>(rows - n);
  if (m == 0) return unavailable("every parameter is fixed");

  // J'J of the free columns, column-major m x m.
  double normal[n * n] = {};
  for (int i = 0; i < rows; ++i) {
    for (int a = 0; a < m; ++a) {
      for (int b = 0; b < m; ++b)
        normal[a + m * b] += J[i * n + columns[a]] * J[i * n + columns[b]];
    }
  }
  int pivots[n];
  int info = 0;
  numerics::dense_lu_factor(normal, m, m, pivots, info);
  if (info != 0) return unavailable("J'J is singular");
  double covariance[n][n];  // covariance[b] is column b of s^2 (J'J)^-1
  for (int b = 0; b < m; ++b) {
    for (int a = 0; a < m; ++a) covariance[b][a] = (a == b) ? 1.0 : 0.0;
    numerics::dense_lu_solve(normal, m, m, pivots, covariance[b], 0);
    for (int a = 0; a < m; ++a) covariance[b][a] *= s.residual_variance;
  }
  for (int a = 0; a < m; ++a) {
    // The negated test also catches NaN. It must come before the square roots and the divisions by
    // standard errors below.
    if (!(covariance[a][a] > 0.0)) return unavailable("J'J is not positive definite");
  }
  for (int a = 0; a < m; ++a) s.standard_error[columns[a]] = std::sqrt(covariance[a][a]);
  for (int a = 0; a < m; ++a) {
    for (int b = 0; b < m; ++b) {
      s.correlation[columns[a]][columns[b]] =
          covariance[b][a] / (s.standard_error[columns[a]] * s.standard_error[columns[b]]);
    }
  }
  s.singular = false;
  result.available = true;
  return result;
}

// Costs one simulation at x and one for each parameter that is not fixed. On false, r and J may be
// partly filled and must not be used.
bool forward_jacobian(const Problem& problem, const Point& x, double relative_step,
                      std::vector<double>& r, std::vector<double>& J) {
  constexpr int n = kParameterCount;
  ResidualModel model(problem);
  const auto rows = static_cast<std::size_t>(model.residual_count());
  r.assign(rows, 0.0);
  J.assign(rows * n, 0.0);
  if (!model.residuals(x.data(), r.data())) return false;
  std::vector<double> moved_r(rows);
  for (int j = 0; j < n; ++j) {
    // The column stays zero from the assign above, so users of J must drop it before inverting
    // J'J.
    if (problem.fixed(j)) continue;
    // The step scales with the bounds, not with x, so it does not vanish at x = 0: bounds 2 and 4
    // with 1e-6 give 2e-6.
    const double step = relative_step * (problem.upper[j] - problem.lower[j]);
    const auto at = static_cast<std::size_t>(j);
    Point moved = x;
    // Steps backwards when the upper bound is in the way; taken is then negative, and the quotient
    // still has the right sign.
    moved[at] = x[at] + step <= problem.upper[j] ? x[at] + step : x[at] - step;
    const double taken = moved[at] - x[at];  // the step as represented
    if (!model.residuals(moved.data(), moved_r.data())) return false;
    for (std::size_t i = 0; i < rows; ++i) J[i * n + at] = (moved_r[i] - r[i]) / taken;
  }
  return true;
}

GaussNewton gauss_newton_at(const Problem& problem, const Point& x, double relative_step) {
  std::vector<double> r, J;
  if (!forward_jacobian(problem, x, relative_step, r, J)) {
    GaussNewton result;
    result.statistics.singular = true;
    for (int a = 0; a < kParameterCount; ++a) {
      result.statistics.standard_error[a] = std::numeric_limits<double>::quiet_NaN();
      for (int b = 0; b < kParameterCount; ++b)
        result.statistics.correlation[a][b] = std::numeric_limits<double>::quiet_NaN();
    }
    result.unavailable_reason = "a simulation of the Jacobian failed";
    return result;
  }
  bool free[kParameterCount];
  for (int j = 0; j < kParameterCount; ++j) free[j] = !problem.fixed(j);
  return gauss_newton(r.data(), J.data(), static_cast<int>(r.size()), free);
}

}  // namespace cellfit::least_squares
