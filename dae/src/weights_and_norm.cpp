// Unit roundoff, error weights and the weighted root-mean-square norm.
#include <cmath>

#include "integrator_core.hpp"

namespace cellfit::dae::detail {

double unit_roundoff() {
  // The sum is stored in a volatile double so that it is rounded to double precision even
  // where intermediate results could be kept in a wider format.
  double u = 0.5;
  for (;;) {
    volatile double sum = 1.0 + u;
    if (sum == 1.0) break;
    u = u / 2.0;
  }
  return 2.0 * u;
}

void set_error_weights(int neq, int iwt, const double* rtol, const double* atol, const double* v,
                       double* wt, const double* /*rdata*/, const int* /*idata*/) {
  for (int i = 0; i < neq; ++i) {
    const int k = iwt == 1 ? i : 0;
    wt[i] = rtol[k] * std::fabs(v[i]) + atol[k];
  }
}

void invert_weights(int neq, double* wt, int& ier) {
  for (int i = 0; i < neq; ++i) {
    if (!(wt[i] > 0.0)) {  // written so that a NaN weight is refused as well
      ier = i + 1;
      return;
    }
  }
  for (int i = 0; i < neq; ++i) wt[i] = 1.0 / wt[i];
  ier = 0;
}

double weighted_rms_norm(int n, const double* v, const double* rwt, const double* /*rdata*/,
                         const int* /*idata*/) {
  double vmax = 0.0;
  for (int i = 0; i < n; ++i) {
    const double term = std::fabs(v[i] * rwt[i]);
    if (term > vmax) vmax = term;
    // A NaN term fails the comparison above and would be skipped: an all-NaN vector would
    // get norm 0 and pass every convergence and error test. Its norm is NaN instead, which
    // every such test counts as a failure.
    if (std::isnan(term)) return term;
  }
  if (vmax <= 0.0) return 0.0;
  // Dividing by the largest term keeps the squares between 0 and 1: no overflow, and
  // underflow only of terms that cannot matter.
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double scaled = (v[i] * rwt[i]) / vmax;
    sum += scaled * scaled;
  }
  return vmax * std::sqrt(sum / n);
}

}  // namespace cellfit::dae::detail
