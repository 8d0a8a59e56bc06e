// Linear least squares with equality and inequality constraints.
#include <algorithm>
#include <cmath>

#include "cellfit/numerics.hpp"
#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

using numerics::vector_copy;
using numerics::vector_dot;

void lsq_equality(double* c, double* d, double* e, double* f, double* g, double* h, int lc, int mc,
                  int le, int me, int lg, int mg, int n, double* x, double& xnorm, double* w,
                  int* jw, int& mode) {
  mode = 2;
  if (mc > n) return;
  auto C = [&](int i, int j) -> double& { return c[(i - 1) + static_cast<long>(j - 1) * lc]; };
  auto E = [&](int i, int j) -> double& { return e[(i - 1) + static_cast<long>(j - 1) * le]; };
  auto G = [&](int i, int j) -> double& { return g[(i - 1) + static_cast<long>(j - 1) * lg]; };
  auto W = [&](long i) -> double& { return w[i - 1]; };

  // A failure leaves a defined (zero) step behind.
  for (int i = 0; i < n; ++i) x[i] = 0.0;
  xnorm = 0.0;
  const int l = n - mc;
  // w: multipliers (mc + mg) inside the least-distance storage, which starts at mc + 1;
  // then the reflection scalars of C, then (mc > 0 only) the transformed E, f and G of the
  // reduced problem.
  const long iw = static_cast<long>(l + 1) * (mg + 2) + 2L * mg + mc + 1;
  const long ie = iw + mc;
  const long if_ = ie + static_cast<long>(me) * l;
  const long ig = if_ + me;

  // C H = [L 0] by reflections from the right; E and G become E H and G H, and the unknowns
  // y = H' x split into y(1..mc), fixed by L y1 = d, and the free rest.
  for (int i = 1; i <= mc; ++i) {
    const int j = std::min(i + 1, lc);
    double& up = W(iw + i - 1);
    householder_transform(1, i, i + 1, n, &C(i, 1), lc, up, &C(j, 1), lc, 1, mc - i);
    householder_transform(2, i, i + 1, n, &C(i, 1), lc, up, e, le, 1, me);
    householder_transform(2, i, i + 1, n, &C(i, 1), lc, up, g, lg, 1, mg);
  }
  for (int i = 1; i <= mc; ++i) {
    if (std::fabs(C(i, i)) < kEpmach) {
      mode = 6;
      return;
    }
    x[i - 1] = (d[i - 1] - vector_dot(i - 1, &C(i, 1), lc, x, 1)) / C(i, i);
  }
  mode = 1;
  for (int i = mc + 1; i <= mc + mg; ++i) W(i) = 0.0;

  if (mc < n) {
    double* ew = e;
    int lew = le;
    double* fw = f;
    double* gw = g;
    int lgw = lg;
    if (mc > 0) {
      // The reduced problem works on copies: the multipliers of the equalities need E H, f
      // and G H afterwards.
      ew = &W(ie);
      lew = me;
      fw = &W(if_);
      gw = &W(ig);
      lgw = std::max(1, mg);
      for (int i = 1; i <= me; ++i) fw[i - 1] = f[i - 1] - vector_dot(mc, &E(i, 1), le, x, 1);
      for (int j = 1; j <= l; ++j) {
        vector_copy(me, &E(1, mc + j), 1, ew + static_cast<long>(j - 1) * lew, 1);
        vector_copy(mg, &G(1, mc + j), 1, gw + static_cast<long>(j - 1) * lgw, 1);
      }
    }
    if (mg == 0) {
      householder_lsq(ew, lew, me, l, fw, std::sqrt(kEpmach), &x[mc], xnorm, jw, mode);
    } else {
      for (int i = 1; i <= mg; ++i) h[i - 1] -= vector_dot(mc, &G(i, 1), lg, x, 1);
      lsq_inequality(ew, lew, me, fw, gw, lgw, mg, l, h, &x[mc], xnorm, &W(mc + 1), jw, mode);
    }
    if (mc == 0) return;
    const double t = sqp_norm2(mc, x, 1);
    xnorm = std::sqrt(xnorm * xnorm + t * t);
    if (mode != 1) return;
  }

  // Equality multipliers from the first mc stationarity conditions in the transformed
  // variables: L' mu = [(E H)' (E H y - f) - (G H)' lambda](1..mc).
  for (int i = 1; i <= mc; ++i) W(i) = 0.0;
  for (int k = 1; k <= me; ++k) {
    const double residual = vector_dot(n, &E(k, 1), le, x, 1) - f[k - 1];
    for (int i = 1; i <= mc; ++i) W(i) += E(k, i) * residual;
  }
  for (int k = 1; k <= mg; ++k) {
    const double lambda = W(mc + k);
    for (int i = 1; i <= mc; ++i) W(i) -= G(k, i) * lambda;
  }
  for (int i = mc; i >= 1; --i) {
    double sum = W(i);
    for (int j = i + 1; j <= mc; ++j) sum -= C(j, i) * W(j);
    W(i) = sum / C(i, i);
  }
  // x = H y.
  for (int i = mc; i >= 1; --i) {
    householder_transform(2, i, i + 1, n, &C(i, 1), lc, W(iw + i - 1), x, 1, 1, 1);
  }
}

}  // namespace cellfit::sqp::detail
