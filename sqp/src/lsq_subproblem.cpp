// The quadratic subproblem of one iteration, posed as constrained linear least squares.
#include <algorithm>
#include <cmath>

#include "cellfit/numerics.hpp"
#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

using numerics::vector_copy;
using numerics::vector_dot;
using numerics::vector_scale;

void lsq_subproblem(int m, int meq, int n, int nl, int la, const double* l, const double* g,
                    const double* a, const double* cv, const double* lo, const double* hi,
                    double* s, double* r, double* w, int* jw, int& mode) {
  static constexpr double zero = 0.0;
  // The augmented problem has one unknown more than the factor's order.
  const int aug = nl == n * (n + 1) / 2 + 1 ? 0 : 1;
  const int nr = n - aug;
  const int mineq = m - meq;
  const int m1 = mineq + 2 * n;

  double* e = w;
  double* f = e + static_cast<long>(n) * n;
  double* c = f + n;
  double* d = c + static_cast<long>(meq) * n;
  double* gm = d + meq;
  double* h = gm + static_cast<long>(m1) * n;
  double* work = h + m1;
  auto E = [&](int i, int j) -> double& { return e[(i - 1) + static_cast<long>(j - 1) * n]; };
  auto Gm = [&](int i, int j) -> double& { return gm[(i - 1) + static_cast<long>(j - 1) * m1]; };
  auto A = [&](int i, int j) { return a + (i - 1) + static_cast<long>(j - 1) * la; };

  // B = L D L' = E' E with E = D^(1/2) L', upper triangular; f solves E' f = -g.
  int i2 = 1;
  for (int i = 1; i <= nr; ++i) {
    const int i1 = n + 1 - i;
    const double diag = std::sqrt(l[i2 - 1]);
    vector_copy(i1, &zero, 0, &E(i, i), 1);
    vector_copy(i1 - aug, &l[i2 - 1], 1, &E(i, i), n);
    vector_scale(i1 - aug, diag, &E(i, i), n);
    E(i, i) = diag;
    f[i - 1] = (g[i - 1] - vector_dot(i - 1, &E(1, i), 1, f, 1)) / diag;
    i2 += i1 - aug;
  }
  if (aug == 1) {
    // The weight of the extra unknown enters E itself, not as a square root.
    E(n, n) = l[nl - 1];
    vector_copy(nr, &zero, 0, &E(1, n), 1);
    f[n - 1] = 0.0;
  }
  vector_scale(n, -1.0, f, 1);

  for (int i = 1; i <= meq; ++i) {
    vector_copy(n, A(i, 1), la, c + (i - 1), meq);
    d[i - 1] = -cv[i - 1];
  }
  for (int i = 1; i <= mineq; ++i) {
    vector_copy(n, A(meq + i, 1), la, &Gm(i, 1), m1);
    h[i - 1] = -cv[meq + i - 1];
  }
  // Bound rows s(i) >= lo(i) and -s(i) >= -hi(i); a NaN or infinite bound has no row.
  int mg = mineq;
  for (int i = 1; i <= n; ++i) {
    if (!is_bound(lo[i - 1])) continue;
    ++mg;
    vector_copy(n, &zero, 0, &Gm(mg, 1), m1);
    Gm(mg, i) = 1.0;
    h[mg - 1] = lo[i - 1];
  }
  for (int i = 1; i <= n; ++i) {
    if (!is_bound(hi[i - 1])) continue;
    ++mg;
    vector_copy(n, &zero, 0, &Gm(mg, 1), m1);
    Gm(mg, i) = -1.0;
    h[mg - 1] = -hi[i - 1];
  }

  double xnorm = 0.0;
  lsq_equality(c, d, e, f, gm, h, std::max(1, meq), meq, n, n, m1, mg, n, s, xnorm, work, jw, mode);
  if (mode == 1) vector_copy(m, work, 1, r, 1);
  // The solver meets the bound rows only within rounding; the step must respect them.
  clip_to_bounds(n, s, lo, hi);
}

}  // namespace cellfit::sqp::detail
