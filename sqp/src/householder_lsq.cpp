// Unconstrained linear least squares by Householder QR with column pivoting.
#include <algorithm>
#include <cmath>
#include <utility>

#include "cellfit/numerics.hpp"
#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

using numerics::vector_dot;

void householder_lsq(double* e, int le, int me, int n, double* f, double tau, double* x,
                     double& rnorm, int* jw, int& mode) {
  auto E = [&](int i, int j) -> double& { return e[(i - 1) + static_cast<long>(j - 1) * le]; };
  mode = 2;
  if (n < 1 || me < n) return;
  for (int j = 1; j <= n; ++j) jw[j - 1] = j;
  for (int i = 1; i <= n; ++i) {
    // The column of largest remaining norm goes first, so that the diagonal of R decreases
    // and its first small element reveals the rank.
    int kmax = i;
    double best = -1.0;
    for (int k = i; k <= n; ++k) {
      const double norm = sqp_norm2(me - i + 1, &E(i, k), 1);
      if (norm > best) {
        best = norm;
        kmax = k;
      }
    }
    if (kmax != i) {
      for (int r = 1; r <= me; ++r) std::swap(E(r, i), E(r, kmax));
      std::swap(jw[i - 1], jw[kmax - 1]);
    }
    const int j = std::min(i + 1, n);
    double up = 0.0;
    householder_transform(1, i, i + 1, me, &E(1, i), 1, up, &E(1, j), 1, le, n - i);
    householder_transform(2, i, i + 1, me, &E(1, i), 1, up, f, 1, 1, 1);
  }
  const double limit = tau * std::fabs(E(1, 1));
  for (int i = 1; i <= n; ++i) {
    if (!(std::fabs(E(i, i)) > limit)) {
      mode = 7;
      return;
    }
  }
  mode = 1;
  // R z = (Q' f)(1..n), solved in place in f, then scattered through the permutation.
  for (int i = n; i >= 1; --i) {
    const int j = std::min(i + 1, n);
    f[i - 1] = (f[i - 1] - vector_dot(n - i, &E(i, j), le, &f[j - 1], 1)) / E(i, i);
  }
  const int j = std::min(n + 1, me);
  rnorm = sqp_norm2(me - n, &f[j - 1], 1);
  for (int i = 1; i <= n; ++i) x[jw[i - 1] - 1] = f[i - 1];
}

}  // namespace cellfit::sqp::detail
