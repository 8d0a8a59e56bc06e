// The dense iteration matrix by finite differences, and solves with it.
#include <cmath>

#include "cellfit/numerics.hpp"
#include "integrator_core.hpp"

namespace cellfit::dae::detail {
namespace {

// The increment of one column. It follows the size of the component, of its change over one
// step and of its error weight, points the way the solution is moving, and is the increment
// actually representable at y. With at_least_weight it is at least the error weight itself.
double column_increment(double y, double h_yprime, double error_weight, double sqrt_u,
                        bool at_least_weight) {
  double del = sqrt_u * std::fmax(std::fmax(std::fabs(y), std::fabs(h_yprime)), error_weight);
  if (at_least_weight) del = std::fmax(del, error_weight);
  if (h_yprime < 0.0) del = -del;
  return (y + del) - y;
}

// One pass over the columns. The first pass (at_least_weight false) stops at a column that
// came out exactly zero and returns false; the second forms every column. ires < 0: a
// residual evaluation failed, the matrix is incomplete.
bool form_columns(double t, double* y, double* yprime, double cj, double h, MatrixUnknowns unknowns,
                  bool at_least_weight, const ResidualCallback& callback, const CoreWork& work,
                  int& ires) {
  const int neq = work.neq;
  const double s = std::sqrt(OneBased<double>(work.rwork)[rw::unit_roundoff]);
  for (int i = 0; i < neq; ++i) {
    const double del =
        column_increment(y[i], h * yprime[i], std::fabs(1.0 / work.weights[i]), s, at_least_weight);
    const double y_saved = y[i];
    const double yprime_saved = yprime[i];
    if (unknowns == MatrixUnknowns::step) {
      y[i] = y[i] + del;
      yprime[i] = yprime[i] + cj * del;
    } else if (work.component_types[i] < 0) {
      y[i] = y[i] + del;  // the unknown of an algebraic component is Y(i)
    } else {
      yprime[i] = yprime[i] + cj * del;  // of a differential one Y'(i)
    }
    residual_eval(t, y, yprime, cj, work.correction, ires, callback, work);
    y[i] = y_saved;
    yprime[i] = yprime_saved;
    if (ires < 0) return true;
    const double del_inverse = 1.0 / del;
    double* column = work.matrix + static_cast<long>(i) * neq;
    bool zero = true;
    for (int l = 0; l < neq; ++l) {
      column[l] = (work.correction[l] - work.residual_work[l]) * del_inverse;
      zero = zero && column[l] == 0.0;
    }
    if (zero && !at_least_weight) return false;
  }
  return true;
}

}  // namespace

void linear_solve(double* b, const CoreWork& work) {
  numerics::dense_lu_solve(work.matrix, work.neq, work.neq, work.pivot_indices, b, 0);
}

void form_iteration_matrix(double t, double* y, double* yprime, double cj, double h,
                           MatrixUnknowns unknowns, const ResidualCallback& callback,
                           const CoreWork& work, int& info, int& ires) {
  ires = 0;
  info = 0;
  // An increment below the rounding of the residual's other terms gives a zero column. The
  // second pass uses increments of at least the error weight: a change the error test just
  // notices, large enough to show in the residual, small enough for a usable derivative.
  if (form_columns(t, y, yprime, cj, h, unknowns, false, callback, work, ires)) {
    if (ires < 0) return;
    numerics::dense_lu_factor(work.matrix, work.neq, work.neq, work.pivot_indices, info);
    if (info == 0) return;
  }
  ++OneBased<int>(work.iwork)[iw::matrix_count];
  info = 0;
  form_columns(t, y, yprime, cj, h, unknowns, true, callback, work, ires);
  if (ires < 0) return;
  numerics::dense_lu_factor(work.matrix, work.neq, work.neq, work.pivot_indices, info);
}

void fd_iteration_matrix(double t, double* y, double* yprime, double cj, double h,
                         const ResidualCallback& callback, const CoreWork& work, int& info,
                         int& ires) {
  form_iteration_matrix(t, y, yprime, cj, h, MatrixUnknowns::step, callback, work, info, ires);
}

}  // namespace cellfit::dae::detail
