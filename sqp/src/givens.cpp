// Plane rotations of the nonnegative least-squares solver.
#include <cmath>

#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

void givens_construct(double a, double b, double& cs, double& sn, double& r) {
  const double roe = std::fabs(a) > std::fabs(b) ? a : b;
  const double scale = std::fabs(a) + std::fabs(b);
  if (scale == 0.0) {
    cs = 1.0;
    sn = 0.0;
    r = 0.0;
    return;
  }
  // Dividing by scale first keeps the squares in range.
  const double as = a / scale;
  const double bs = b / scale;
  r = scale * std::sqrt(as * as + bs * bs);
  if (roe < 0.0) r = -r;
  cs = a / r;
  sn = b / r;
}

void givens_apply(int n, double* x, int incx, double* y, int incy, double cs, double sn) {
  for (int i = 0; i < n; ++i) {
    double& xi = x[static_cast<long>(i) * incx];
    double& yi = y[static_cast<long>(i) * incy];
    const double new_x = cs * xi + sn * yi;
    yi = cs * yi - sn * xi;
    xi = new_x;
  }
}

}  // namespace cellfit::sqp::detail
