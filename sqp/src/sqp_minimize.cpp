// Entry of the optimizer: workspace check and partition of w.
#include <algorithm>
#include <climits>

#include "cellfit/sqp.hpp"
#include "sqp_internal.hpp"

namespace cellfit::sqp {
namespace detail {

int required_real_workspace(int m, int meq, int la, int n) {
  const int np = n + 1;
  const int mineq = m - meq + 2 * np;
  const int il = (3 * np + m) * (np + 1) + (np - meq + 1) * (mineq + 2) + 2 * mineq +
                 (np + mineq) * (np - meq) + 2 * meq + np * n / 2 + 2 * m + 3 * n + 4 * np + 1;
  // The multiplier and penalty blocks take la elements each, the formula counts m. With
  // equality constraints the subproblem needs all of the formula's slack, so a leading
  // dimension above m must be paid for; without them the unused copy space covers it.
  const int excess = 2 * (la - m);
  const int slack = meq > 0 ? 0 : np + (np + mineq) * np;
  return il + std::max(0, excess - slack);
}

int required_integer_workspace(int m, int meq, int n) {
  const int np = n + 1;
  return std::max(m - meq + 2 * np, np - meq);
}

}  // namespace detail

void sqp_minimize(const int& m, const int& meq, const int& la, const int& n, double* x,
                  const double* xl, const double* xu, const double& f, const double* cv, double* g,
                  double* a, double& acc, int& iter, int& mode, double* w, const int& len_w,
                  int* jw, const int& len_jw) {
  const int il = detail::required_real_workspace(m, meq, la, n);
  const int im = detail::required_integer_workspace(m, meq, n);
  if (len_w < il || len_jw < im) {
    const long long code = 1000LL * std::max(10, il) + std::max(10, im);
    mode = static_cast<int>(std::min<long long>(code, INT_MAX));
    return;
  }
  const int np = n + 1;
  double* mu = w;
  double* l = mu + la;
  double* x0 = l + (np * n / 2 + 1);
  double* r = x0 + n;
  double* s = r + (2 * n + la);
  double* u = s + np;
  double* v = u + np;
  double* rest = v + np;
  detail::sqp_iterate(m, meq, la, n, x, xl, xu, f, cv, g, a, acc, iter, mode, mu, l, x0, r, s, u, v,
                      rest, jw);
}

}  // namespace cellfit::sqp
