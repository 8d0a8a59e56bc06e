// Inequality-constrained linear least squares, reduced to least-distance programming.
#include <algorithm>
#include <cmath>

#include "cellfit/numerics.hpp"
#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

using numerics::vector_dot;

void lsq_inequality(double* e, int le, int me, double* f, double* g, int lg, int mg, int n,
                    double* h, double* x, double& xnorm, double* w, int* jw, int& mode) {
  auto E = [&](int i, int j) -> double& { return e[(i - 1) + static_cast<long>(j - 1) * le]; };
  auto G = [&](int i, int j) -> double& { return g[(i - 1) + static_cast<long>(j - 1) * lg]; };

  // E = Q R; f := Q' f.
  for (int i = 1; i <= n; ++i) {
    const int j = std::min(i + 1, n);
    double up = 0.0;
    householder_transform(1, i, i + 1, me, &E(1, i), 1, up, &E(1, j), 1, le, n - i);
    householder_transform(2, i, i + 1, me, &E(1, i), 1, up, f, 1, 1, 1);
  }

  // With y = R x - f1 the constraints become (G R^-1) y >= h - G R^-1 f1.
  mode = 5;
  for (int i = 1; i <= mg; ++i) {
    for (int j = 1; j <= n; ++j) {
      if (std::fabs(E(j, j)) < kEpmach) return;
      G(i, j) = (G(i, j) - vector_dot(j - 1, &G(i, 1), lg, &E(1, j), 1)) / E(j, j);
    }
    h[i - 1] -= vector_dot(n, &G(i, 1), lg, f, 1);
  }

  least_distance(g, lg, mg, n, h, x, xnorm, w, jw, mode);
  if (mode != 1) return;

  // x = R^-1 (y + f1).
  for (int i = 0; i < n; ++i) x[i] += f[i];
  for (int i = n; i >= 1; --i) {
    const int j = std::min(i + 1, n);
    x[i - 1] = (x[i - 1] - vector_dot(n - i, &E(i, j), le, &x[j - 1], 1)) / E(i, i);
  }
  const int j = std::min(n + 1, me);
  const double t = sqp_norm2(me - n, &f[j - 1], 1);
  xnorm = std::sqrt(xnorm * xnorm + t * t);
}

}  // namespace cellfit::sqp::detail
