// Clipping of the subproblem step into its bounds.
#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

void clip_to_bounds(int n, double* x, const double* lo, const double* hi) {
  // Comparisons with a NaN bound are false, so a missing bound clips nothing.
  for (int i = 0; i < n; ++i) {
    if (x[i] < lo[i]) {
      x[i] = lo[i];
    } else if (x[i] > hi[i]) {
      x[i] = hi[i];
    }
  }
}

}  // namespace cellfit::sqp::detail
