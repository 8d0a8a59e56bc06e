// Solution and derivative anywhere in the last step, from the difference history.
#include "integrator_core.hpp"

namespace cellfit::dae::detail {

void interpolation_weights(double x, double xout, int kused, const double* hsum, double* pc,
                           double* dc) {
  const double temp = xout - x;
  // The Newton form of the interpolant: pc is the product of the normalized distances
  // (temp + psi_(j-2)) / psi_(j-1), and dc its derivative with respect to xout.
  pc[0] = 1.0;
  dc[0] = 0.0;
  double gr = temp / hsum[0];
  for (int j = 2; j <= kused + 1; ++j) {
    dc[j - 1] = dc[j - 2] * gr + pc[j - 2] / hsum[j - 2];
    pc[j - 1] = pc[j - 2] * gr;
    gr = (temp + hsum[j - 2]) / hsum[j - 1];
  }
}

void interpolate_solution(double x, double xout, double* yout, double* ypout, int neq, int diff_ld,
                          int kused, const double* diff, const double* hsum) {
  const double temp = xout - x;
  for (int i = 0; i < neq; ++i) {
    yout[i] = diff[i];
    ypout[i] = 0.0;
  }
  // The Newton form of the interpolant: pc is the product of the normalized distances
  // (temp + psi_(j-2)) / psi_(j-1), and dc its derivative with respect to xout.
  double pc = 1.0;
  double dc = 0.0;
  double gr = temp / hsum[0];
  for (int j = 2; j <= kused + 1; ++j) {
    dc = dc * gr + pc / hsum[j - 2];
    pc = pc * gr;
    gr = (temp + hsum[j - 2]) / hsum[j - 1];
    const double* column = diff + static_cast<long>(j - 1) * diff_ld;
    for (int i = 0; i < neq; ++i) {
      yout[i] = yout[i] + pc * column[i];
      ypout[i] = ypout[i] + dc * column[i];
    }
  }
}

}  // namespace cellfit::dae::detail
