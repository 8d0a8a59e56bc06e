// The vector kernels of the dense linear algebra.
#include <cmath>

#include "cellfit/numerics.hpp"

namespace cellfit::numerics {
namespace {

// Offset of logical element i (1-based) of an n-vector with increment inc; a negative
// increment walks the storage backwards from the last stored element.
inline long offset(int i, int n, int inc) {
  return inc >= 0 ? static_cast<long>(i - 1) * inc : static_cast<long>(n - i) * (-inc);
}

}  // namespace

void vector_axpy(int n, double a, const double* x, int incx, double* y, int incy) {
  // a == 0.0 must leave y untouched even where x holds NaN or infinity.
  if (n <= 0 || a == 0.0) return;
  for (int i = 1; i <= n; ++i) {
    y[offset(i, n, incy)] += a * x[offset(i, n, incx)];
  }
}

void vector_scale(int n, double a, double* x, int incx) {
  if (n <= 0) return;
  for (int i = 1; i <= n; ++i) {
    x[static_cast<long>(i - 1) * incx] *= a;
  }
}

double vector_dot(int n, const double* x, int incx, const double* y, int incy) {
  double sum = 0.0;
  if (n < 1) return sum;
  for (int i = 1; i <= n; ++i) {
    sum += x[offset(i, n, incx)] * y[offset(i, n, incy)];
  }
  return sum;
}

void vector_copy(int n, const double* x, int incx, double* y, int incy) {
  if (n < 1) return;
  for (int i = 1; i <= n; ++i) {
    y[offset(i, n, incy)] = x[offset(i, n, incx)];
  }
}

int index_of_max_abs(int n, const double* x, int incx) {
  if (n < 1) return 0;
  int best = 1;
  double best_magnitude = std::fabs(x[0]);
  // Strictly greater: the first occurrence of the largest magnitude wins.
  for (int i = 2; i <= n; ++i) {
    const double magnitude = std::fabs(x[static_cast<long>(i - 1) * incx]);
    if (magnitude > best_magnitude) {
      best = i;
      best_magnitude = magnitude;
    }
  }
  return best;
}

}  // namespace cellfit::numerics
