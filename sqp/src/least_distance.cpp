// Least-distance programming through its dual nonnegative least-squares problem.
#include "cellfit/numerics.hpp"
#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

using numerics::vector_dot;

void least_distance(const double* g, int mg, int m, int n, const double* h, double* x,
                    double& xnorm, double* w, int* index, int& mode) {
  mode = 2;
  if (n <= 0) return;
  mode = 1;
  for (int j = 0; j < n; ++j) x[j] = 0.0;
  xnorm = 0.0;
  if (m == 0) return;

  // Dual problem: min ||E u - e_{n+1}|| over u >= 0 with E = [G'; h'], stored (n + 1) x m,
  // followed by its right-hand side, z, u and the dual vector.
  const int n1 = n + 1;
  double* e = w;
  double* rhs = e + static_cast<long>(n1) * m;
  double* z = rhs + n1;
  double* u = z + n1;
  double* dual = u + m;
  for (int j = 0; j < m; ++j) {
    double* column = e + static_cast<long>(j) * n1;
    for (int i = 0; i < n; ++i) column[i] = g[j + static_cast<long>(i) * mg];
    column[n] = h[j];
  }
  for (int i = 0; i < n; ++i) rhs[i] = 0.0;
  rhs[n] = 1.0;

  double rnorm = 0.0;
  nonnegative_lsq(e, n1, n1, m, rhs, u, rnorm, dual, z, index, mode);
  if (mode != 1) return;
  // A zero dual residual means e_{n+1} lies in the cone of the constraints: no feasible x.
  mode = 4;
  if (rnorm <= 0.0) return;
  double fac = 1.0 - vector_dot(m, h, 1, u, 1);
  if ((1.0 + fac) - 1.0 <= 0.0) return;
  mode = 1;
  // The residual of the dual is (G' u, h' u - 1); x is its first part over -(last element).
  fac = 1.0 / fac;
  for (int j = 0; j < n; ++j) {
    x[j] = fac * vector_dot(m, g + static_cast<long>(j) * mg, 1, u, 1);
  }
  xnorm = sqp_norm2(n, x, 1);
  // Multipliers of G x >= h.
  for (int j = 0; j < m; ++j) w[j] = fac * u[j];
}

}  // namespace cellfit::sqp::detail
