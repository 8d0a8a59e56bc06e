// Clipping of a point into its bounds.
#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

bool clip_to_bounds(int n, double* x, const double* lo, const double* hi) {
  bool changed = false;
  for (int i = 0; i < n; ++i) {
    if (is_bound(lo[i]) && x[i] < lo[i]) {
      x[i] = lo[i];
      changed = true;
    } else if (is_bound(hi[i]) && x[i] > hi[i]) {
      x[i] = hi[i];
      changed = true;
    }
  }
  return changed;
}

}  // namespace cellfit::sqp::detail
