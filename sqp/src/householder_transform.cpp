// Construction and application of Householder reflections.
#include <algorithm>
#include <cmath>

#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

void householder_transform(int mode, int p, int l1, int m, double* u, int iue, double& up,
                           double* y, int ice, int icv, int ncv) {
  if (p <= 0 || p >= l1 || l1 > m) return;
  auto U = [&](int j) -> double& { return u[static_cast<long>(j - 1) * iue]; };
  double cl = std::fabs(U(p));
  if (mode == 1) {
    for (int j = l1; j <= m; ++j) cl = std::max(std::fabs(U(j)), cl);
    if (cl <= 0.0) return;
    // The sum of squares is formed relative to the largest element against overflow.
    const double clinv = 1.0 / cl;
    double sm = (U(p) * clinv) * (U(p) * clinv);
    for (int j = l1; j <= m; ++j) sm += (U(j) * clinv) * (U(j) * clinv);
    cl *= std::sqrt(sm);
    // The sign opposite to u(p) avoids cancellation in up.
    if (U(p) > 0.0) cl = -cl;
    up = U(p) - cl;
    U(p) = cl;
  } else if (cl == 0.0) {
    return;
  }
  if (ncv <= 0) return;
  double b = up * U(p);
  // b is -|u|^2 scaled; a nonnegative value means no reflection was constructed.
  if (b >= 0.0) return;
  b = 1.0 / b;
  for (int k = 0; k < ncv; ++k) {
    double* yk = y + static_cast<long>(k) * icv;
    auto Y = [&](int i) -> double& { return yk[static_cast<long>(i - 1) * ice]; };
    double sm = Y(p) * up;
    for (int i = l1; i <= m; ++i) sm += Y(i) * U(i);
    if (sm != 0.0) {
      sm *= b;
      Y(p) += sm * up;
      for (int i = l1; i <= m; ++i) Y(i) += sm * U(i);
    }
  }
}

}  // namespace cellfit::sqp::detail
