// Internal interface between the integrator entry (dae_integrate, root finding) and the
// numerical core: error weights, norm, unit roundoff, interpolation, the BDF step with its
// Newton corrector and finite-difference iteration matrix, and the consistent-initial-value
// computation.
//
// Who fills what: the entry lays out RWORK and IWORK on the first call (lengths, IWORK(30),
// defaults of the controls, RWORK(9), RWORK(13) to RWORK(15)) and builds a CoreWork with
// core_work() on every call; the core reads its scalar state (order, phase, lead_coef, ...)
// directly from RWORK and IWORK through the names of work_arrays.hpp and updates it there.
// TCUR and H are kept by the entry and passed by reference; the entry stores them in
// RWORK(4) and RWORK(3) before it returns.
//
// Nothing here allocates or throws.
#pragma once

#include "cellfit/dae.hpp"
#include "cellfit/dae/work_arrays.hpp"

namespace cellfit::dae::detail {

// The caller's residual function and the data handed unchanged to it.
struct ResidualCallback {
  ResidualFunction function;
  double* rdata;
  int* idata;
  void* xdata;
};

// Pointers into the caller's work arrays, each to element 1 of its piece.
struct CoreWork {
  int neq;                // NEQ, also the column length of diff and the leading dimension of matrix
  double* rwork;          // RWORK(1): scalar state read and written through rw:: names
  int* iwork;             // IWORK(1): scalar state and counters through iw:: names
  double* residual_work;  // NEQ: G at the current iterate, then the Newton correction
  double* correction;     // NEQ: E = Y - Y_predicted; scratch while a matrix is formed
  double* weights;        // NEQ: reciprocal error weights WT
  double* diff;           // NEQ x KC: the difference array, column after column
  double* matrix;         // NEQ x NEQ: iteration matrix, then its LU factors
  int* pivot_indices;     // NEQ: pivots of the factorization
  int* component_types;   // NEQ: IWORK(41 ..), > 0 differential, < 0 algebraic
};

// The CoreWork of a problem whose work arrays are laid out for NEQ equations, KC difference
// columns and NRT root functions. IWORK(30) must already hold the position of the pivots.
inline CoreWork core_work(int neq, int kc, int nrt, double* RWORK, int* IWORK) {
  OneBased<double> r(RWORK);
  OneBased<int> iw_view(IWORK);
  return CoreWork{neq,
                  RWORK,
                  IWORK,
                  r.at(rw::residual_work(neq)),
                  r.at(rw::correction(neq)),
                  r.at(rw::weights(neq)),
                  r.at(rw::diff(neq)),
                  r.at(rw::matrix(neq, kc, nrt)),
                  iw_view.at(iw_view[iw::pivot_start]),
                  iw_view.at(iw::component_types)};
}

// Column j (1-based) of the difference array.
inline double* diff_column(const CoreWork& work, int j) {
  return work.diff + static_cast<long>(j - 1) * work.neq;
}

// ---------------------------------------------------------------------------------------
// Weights, norm, unit roundoff, interpolation

// The spacing of doubles at 1.0, 2^-52 in IEEE double arithmetic.
double unit_roundoff();

// WT(i) = RTOL(i)*|V(i)| + ATOL(i) when iwt = 1 (vector tolerances), else RTOL(1), ATOL(1)
// for every i. rdata and idata are not read.
void set_error_weights(int neq, int iwt, const double* rtol, const double* atol, const double* v,
                       double* wt, const double* rdata, const int* idata);

// Replaces every WT(i) by 1/WT(i) and sets ier = 0; when some WT(i) <= 0, sets ier to the
// first such i and leaves WT unchanged. A NaN weight is refused like a nonpositive one.
void invert_weights(int neq, double* wt, int& ier);

// sqrt(sum (V(i)*RWT(i))^2 / n) over i = 1..n, computed scaled by the largest term so that
// nothing overflows; 0 for a zero vector, NaN when some term is NaN. rdata and idata are not
// read.
double weighted_rms_norm(int n, const double* v, const double* rwt, const double* rdata,
                         const int* idata);

// Solution (yout) and derivative (ypout) at xout of the interpolating polynomial of degree
// kused through the history held in diff (column length diff_ld) and hsum (RWORK(39..44));
// x is TCUR. hsum(kused + 1) must be finite and nonzero.
void interpolate_solution(double x, double xout, double* yout, double* ypout, int neq, int diff_ld,
                          int kused, const double* diff, const double* hsum);

// The weights of that polynomial: the solution at xout is the sum of pc[c] times difference
// column c and its derivative the sum of dc[c] times it, c = 0..kused (pc[0] = 1, dc[0] = 0),
// added up from column 0 as interpolate_solution adds them.
void interpolation_weights(double x, double xout, int kused, const double* hsum, double* pc,
                           double* dc);

// ---------------------------------------------------------------------------------------
// The BDF step

// One accepted step of the BDF method, with retries, from tcur with the proposed step size h.
// State in RWORK/IWORK: order, KUSED, phase, const_step_count, lead_coef, last_h, the step
// history RWORK(21..50), matrix_state, matrix_lead_coef, rate_factor, the counters; constants
// read: RWORK(9) unit roundoff, RWORK(13) corrector_tol, IWORK(3) MAXORD. INFO(1) = 0 marks
// the first step of a problem; it is 1 on return. The weights in work.weights serve for the
// corrector and the error test.
// idid = 1: tcur advanced, y/yprime at the new tcur, h proposed for the next step.
// idid < 0 (-6, -7, -8, -9, -10, -11): tcur, y, yprime back at the start of the call.
void bdf_step(double& tcur, double* y, double* yprime, const ResidualCallback& callback, double& h,
              int* INFO, int& idid, double hmin, const CoreWork& work);

// ---------------------------------------------------------------------------------------
// Consistent initial values

// One pass of the consistent-initial-value computation at time t (INFO(11) = 1): keeps the
// differential components of y, computes the algebraic ones and the derivatives of the
// differential ones. Only the sign of h is used; tout - t scales the norms when every
// component is differential. Reads RWORK(9), RWORK(13) * RWORK(15) as tolerance, RWORK(14)
// and the controls IWORK(32..35); raises residual_count, matrix_count, newton_iter_count and
// conv_fail_count. Uses diff columns 1..4, residual_work, correction, matrix and pivots.
// idid = 1 on success; -12 (no success with the tried step sizes), -8 (singular matrix) or
// -11 (the residual function asked to stop) on failure.
// The iteration matrix comes from form_iteration_matrix: a component whose Y and Y' are both
// 0 first gets the increment sqrt(u) ATOL(i), and when that is lost in the rounding of G the
// column is formed again with the increment ATOL(i). The result is -8 only when that matrix
// is singular too.
void initial_conditions(double t, double tout, double* y, double* yprime,
                        const ResidualCallback& callback, double h, int& idid,
                        const CoreWork& work);

// ---------------------------------------------------------------------------------------
// Pieces shared by the step and the initial-value computation (core only)

// Calls the residual function with CFAC = cj and adds 1 to residual_count unless the function
// left ires equal to 3.
void residual_eval(double t, double* y, double* yprime, double cj, double* gval, int& ires,
                   const ResidualCallback& callback, const CoreWork& work);

// Solves J x = b in place with the stored factors.
void linear_solve(double* b, const CoreWork& work);

// The unknowns a matrix column belongs to: in a step, Y(i) with Y'(i) following as cj times
// its change; in the consistent-initial-value computation, Y(i) of an algebraic component
// and Y'(i) (changed by cj times the increment) of a differential one.
enum class MatrixUnknowns { step, initial_values };

// Forms the matrix of the unknowns by finite differences at (t, y, yprime), with G at that
// point in work.residual_work, and factors it in place. Column i uses the increment
// sqrt(u) max(|Y(i)|, |h Y'(i)|, w_i) (w_i the error weight); when that gives an exactly zero
// column or a singular matrix, the matrix is formed once more with every increment raised to
// at least w_i, and matrix_count is raised by one for it. info: the zero-pivot flag of the
// last factorization. ires < 0: a residual evaluation failed, the matrix is incomplete and
// unfactored.
void form_iteration_matrix(double t, double* y, double* yprime, double cj, double h,
                           MatrixUnknowns unknowns, const ResidualCallback& callback,
                           const CoreWork& work, int& info, int& ires);

// J = dG/dY + cj dG/dY' by form_iteration_matrix with the unknowns of a step.
void fd_iteration_matrix(double t, double* y, double* yprime, double cj, double h,
                         const ResidualCallback& callback, const CoreWork& work, int& info,
                         int& ires);

// Corrector statuses.
inline constexpr int corrector_converged = 0;
inline constexpr int corrector_error_test_fails = -2;
inline constexpr int corrector_recoverable = 1;
inline constexpr int corrector_unrecoverable = -1;

// Predicts and corrects y, yprime at t for order k; returns one of the statuses above, with
// E in work.correction and enorm = ||E|| on convergence. c_last is lead_coef of the previous
// attempt, ck the error coefficient of the step.
int corrector_solve(double t, double* y, double* yprime, const ResidualCallback& callback, double h,
                    const int* INFO, int& idid, int k, double c_last, double ck, double& enorm,
                    const CoreWork& work);

}  // namespace cellfit::dae::detail
