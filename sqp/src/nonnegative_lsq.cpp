// Nonnegative least squares by an active-set method: variables move between a passive (free)
// and an active (held at zero) index set.
#include <algorithm>
#include <cmath>

#include "cellfit/numerics.hpp"
#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

using numerics::vector_copy;
using numerics::vector_dot;

void nonnegative_lsq(double* a, int mda, int m, int n, double* b, double* x, double& rnorm,
                     double* w, double* z, int* index, int& mode) {
  mode = 2;
  if (m < 1 || n < 1) return;
  mode = 1;
  auto A = [&](int i, int j) -> double& { return a[(i - 1) + static_cast<long>(j - 1) * mda]; };
  auto col = [&](int j) { return a + static_cast<long>(j - 1) * mda; };
  auto X = [&](int i) -> double& { return x[i - 1]; };
  auto W = [&](int i) -> double& { return w[i - 1]; };
  auto Z = [&](int i) -> double& { return z[i - 1]; };
  auto B = [&](int i) -> double& { return b[i - 1]; };
  auto index_at = [&](int i) -> int& { return index[i - 1]; };

  int iterations = 0;
  const int iteration_limit = 3 * n;
  // index(1..nsetp) is the passive set (free variables), index(iz1..n) the active set.
  for (int i = 1; i <= n; ++i) {
    index_at(i) = i;
    X(i) = 0.0;
  }
  int iz1 = 1;
  int nsetp = 0;
  int npp1 = 1;

  bool done = false;
  while (!done) {
    if (iz1 > n || nsetp >= m) break;
    // Dual vector (negative gradient) for the active set, from the transformed rows.
    for (int iz = iz1; iz <= n; ++iz) {
      const int j = index_at(iz);
      W(j) = vector_dot(m - npp1 + 1, &A(npp1, j), 1, &B(npp1), 1);
    }
    // Choose the most promising active column whose reflection keeps the new passive column
    // well conditioned and gives it a positive value.
    int iz = 0;
    int j = 0;
    double up = 0.0;
    for (;;) {
      double wmax = 0.0;
      int izmax = 0;
      for (int k = iz1; k <= n; ++k) {
        const int jk = index_at(k);
        if (W(jk) > wmax) {
          wmax = W(jk);
          izmax = k;
        }
      }
      if (wmax <= 0.0) {
        done = true;
        break;
      }
      iz = izmax;
      j = index_at(iz);
      const double asave = A(npp1, j);
      householder_transform(1, npp1, npp1 + 1, m, col(j), 1, up, z, 1, 1, 0);
      const double unorm = sqp_norm2(nsetp, col(j), 1);
      // The new diagonal element must be significant next to the column above it.
      if ((unorm + std::fabs(A(npp1, j)) * 0.01) - unorm > 0.0) {
        vector_copy(m, b, 1, z, 1);
        householder_transform(2, npp1, npp1 + 1, m, col(j), 1, up, z, 1, 1, 1);
        if (Z(npp1) / A(npp1, j) > 0.0) break;
      }
      A(npp1, j) = asave;
      W(j) = 0.0;
    }
    if (done) break;

    // Move column j into the passive set.
    vector_copy(m, z, 1, b, 1);
    index_at(iz) = index_at(iz1);
    index_at(iz1) = j;
    ++iz1;
    nsetp = npp1;
    ++npp1;
    for (int k = iz1; k <= n; ++k) {
      const int jj = index_at(k);
      householder_transform(2, nsetp, npp1, m, col(j), 1, up, col(jj), 1, mda, 1);
    }
    for (int i = npp1; i <= m; ++i) A(i, j) = 0.0;
    W(j) = 0.0;

    // Inner loop: solve on the passive set; step back towards x while a passive variable
    // would turn nonpositive, dropping the variables that reach zero.
    for (;;) {
      int jj = 0;
      for (int ip = nsetp; ip >= 1; --ip) {
        if (ip < nsetp) {
          const double zi = Z(ip + 1);
          for (int i = 1; i <= ip; ++i) Z(i) -= zi * A(i, jj);
        }
        jj = index_at(ip);
        Z(ip) /= A(ip, jj);
      }
      ++iterations;
      if (iterations > iteration_limit) {
        mode = 3;
        done = true;
        break;
      }
      double alpha = 1.0;
      jj = 0;
      for (int ip = 1; ip <= nsetp; ++ip) {
        if (Z(ip) <= 0.0) {
          const int li = index_at(ip);
          const double t = -X(li) / (Z(ip) - X(li));
          if (t <= alpha) {
            alpha = t;
            jj = ip;
          }
        }
      }
      for (int ip = 1; ip <= nsetp; ++ip) {
        const int li = index_at(ip);
        X(li) = (1.0 - alpha) * X(li) + alpha * Z(ip);
      }
      if (jj == 0) break;

      // Remove passive position jj (and then every further nonpositive one), restoring the
      // triangular form by rotations.
      bool remove = true;
      while (remove) {
        const int i = index_at(jj);
        X(i) = 0.0;
        for (int k = jj + 1; k <= nsetp; ++k) {
          const int ii = index_at(k);
          index_at(k - 1) = ii;
          double cs = 0.0;
          double sn = 0.0;
          double r = 0.0;
          givens_construct(A(k - 1, ii), A(k, ii), cs, sn, r);
          givens_apply(n, &A(k - 1, 1), mda, &A(k, 1), mda, cs, sn);
          A(k - 1, ii) = r;
          A(k, ii) = 0.0;
          givens_apply(1, &B(k - 1), 1, &B(k), 1, cs, sn);
        }
        npp1 = nsetp;
        --nsetp;
        --iz1;
        index_at(iz1) = i;
        if (nsetp <= 0) {
          mode = 3;
          done = true;
          break;
        }
        remove = false;
        for (int k = 1; k <= nsetp; ++k) {
          if (X(index_at(k)) <= 0.0) {
            jj = k;
            remove = true;
            break;
          }
        }
      }
      if (done) break;
      vector_copy(m, b, 1, z, 1);
    }
  }

  const int k = std::min(npp1, m);
  rnorm = sqp_norm2(m - nsetp, &B(k), 1);
  if (npp1 > m) {
    for (int j = 1; j <= n; ++j) W(j) = 0.0;
  }
}

}  // namespace cellfit::sqp::detail
