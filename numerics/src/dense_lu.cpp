// LU factorization with partial pivoting and the solves with its factors.
#include "cellfit/numerics.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::numerics {
namespace {

// Pointer to element (i, j) of a column-major matrix with leading dimension lda.
inline double* element(double* a, int lda, int i, int j) {
  return a + (i - 1) + static_cast<long>(j - 1) * lda;
}
inline const double* element(const double* a, int lda, int i, int j) {
  return a + (i - 1) + static_cast<long>(j - 1) * lda;
}

bool all_zero(const double* a, int lda, int n) {
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= lda; ++i) {
      // A NaN compares unequal to 0.0 and so counts as a nonzero element.
      if (*element(a, lda, i, j) != 0.0) return false;
    }
  }
  return true;
}

}  // namespace

void dense_lu_factor(double* a, int lda, int n, int* pivot_indices, int& info) {
  info = 0;
  if (n <= 0) return;
  if (all_zero(a, lda, n)) {
    textio::free_format_write(textio::console(), {"All zero matrix"});
  }
  for (int k = 1; k <= n - 1; ++k) {
    const int l = index_of_max_abs(n - k + 1, element(a, lda, k, k), 1) + k - 1;
    pivot_indices[k - 1] = l;
    if (*element(a, lda, l, k) == 0.0) {
      // Only an exact zero stops this column; it is recorded and elimination goes on.
      info = k;
      continue;
    }
    if (l != k) {
      const double t = *element(a, lda, l, k);
      *element(a, lda, l, k) = *element(a, lda, k, k);
      *element(a, lda, k, k) = t;
    }
    // The multipliers are stored negated, so the solves replay them with additions.
    const double t = -1.0 / *element(a, lda, k, k);
    vector_scale(n - k, t, element(a, lda, k + 1, k), 1);
    for (int j = k + 1; j <= n; ++j) {
      const double s = *element(a, lda, l, j);
      if (l != k) {
        *element(a, lda, l, j) = *element(a, lda, k, j);
        *element(a, lda, k, j) = s;
      }
      vector_axpy(n - k, s, element(a, lda, k + 1, k), 1, element(a, lda, k + 1, j), 1);
    }
  }
  pivot_indices[n - 1] = n;
  if (*element(a, lda, n, n) == 0.0) info = n;
}

void dense_lu_solve(const double* a, int lda, int n, const int* pivot_indices, double* b, int job) {
  if (n <= 0) return;
  if (job == 0) {
    // L y = P b, then U x = y.
    for (int k = 1; k <= n - 1; ++k) {
      const int l = pivot_indices[k - 1];
      const double t = b[l - 1];
      if (l != k) {
        b[l - 1] = b[k - 1];
        b[k - 1] = t;
      }
      vector_axpy(n - k, t, element(a, lda, k + 1, k), 1, b + k, 1);
    }
    for (int k = n; k >= 1; --k) {
      b[k - 1] /= *element(a, lda, k, k);
      const double t = -b[k - 1];
      vector_axpy(k - 1, t, element(a, lda, 1, k), 1, b, 1);
    }
    return;
  }
  // Transposed system: U' y = b, then L' P x = y.
  for (int k = 1; k <= n; ++k) {
    const double t = vector_dot(k - 1, element(a, lda, 1, k), 1, b, 1);
    b[k - 1] = (b[k - 1] - t) / *element(a, lda, k, k);
  }
  for (int k = n - 1; k >= 1; --k) {
    b[k - 1] += vector_dot(n - k, element(a, lda, k + 1, k), 1, b + k, 1);
    const int l = pivot_indices[k - 1];
    if (l != k) {
      const double t = b[l - 1];
      b[l - 1] = b[k - 1];
      b[k - 1] = t;
    }
  }
}

}  // namespace cellfit::numerics
