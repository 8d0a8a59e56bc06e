// The dense iteration matrix dG/dY + cj dG/dY' by finite differences, and solves with it.
#include <cmath>

#include "cellfit/numerics.hpp"
#include "integrator_core.hpp"

namespace cellfit::dae::detail {

void linear_solve(double* b, const CoreWork& work) {
  numerics::dense_lu_solve(work.matrix, work.neq, work.neq, work.pivot_indices, b, 0);
}

void fd_iteration_matrix(double t, double* y, double* yprime, double cj, double h,
                         const ResidualCallback& callback, const CoreWork& work, int& info,
                         int& ires) {
  const int neq = work.neq;
  const OneBased<double> rwork(work.rwork);
  ires = 0;
  info = 0;
  const double s = std::sqrt(rwork[rw::unit_roundoff]);
  for (int i = 0; i < neq; ++i) {
    // The increment follows the size of the component, of its change over one step and of
    // its error weight, and points the way the solution is moving.
    double del = s * std::fmax(std::fmax(std::fabs(y[i]), std::fabs(h * yprime[i])),
                               std::fabs(1.0 / work.weights[i]));
    if (h * yprime[i] < 0.0) del = -del;
    // Use the increment that is actually representable at y(i).
    del = (y[i] + del) - y[i];
    const double y_saved = y[i];
    const double yprime_saved = yprime[i];
    y[i] = y[i] + del;
    yprime[i] = yprime[i] + cj * del;
    residual_eval(t, y, yprime, cj, work.correction, ires, callback, work);
    if (ires < 0) {
      y[i] = y_saved;
      yprime[i] = yprime_saved;
      return;
    }
    const double del_inverse = 1.0 / del;
    double* column = work.matrix + static_cast<long>(i) * neq;
    for (int l = 0; l < neq; ++l) {
      column[l] = (work.correction[l] - work.residual_work[l]) * del_inverse;
    }
    y[i] = y_saved;
    yprime[i] = yprime_saved;
  }
  numerics::dense_lu_factor(work.matrix, neq, neq, work.pivot_indices, info);
}

}  // namespace cellfit::dae::detail
