// The modified Newton corrector of the BDF step.
#include <cmath>

#include "cellfit/numerics.hpp"
#include "integrator_core.hpp"

namespace cellfit::dae::detail {
namespace {

// A new iteration matrix is formed once lead_coef / matrix_lead_coef leaves this window; inside
// it the damping factor 2 / (1 + ratio) makes up for the stale coefficient.
constexpr double kMinRatio = 0.6;
constexpr double kMaxRatio = 1.6666666666666667;
constexpr double kMaxRate = 0.9;      // slower contraction than this counts as divergence
constexpr int kMaxIterations = 4;     // per iteration matrix
constexpr double kRateReset = 100.0;  // makes the first-iteration test strict

// Runs the Newton iteration from G at the prediction (in residual_work). Returns a corrector
// status; enorm is set on convergence.
int newton_iterate(double t, double* y, double* yprime, const ResidualCallback& callback, double cl,
                   double factor, double tol_start, double ck, int& ires, double& enorm,
                   const CoreWork& work) {
  const int neq = work.neq;
  OneBased<double> rwork(work.rwork);
  OneBased<int> iwork(work.iwork);
  double* e = work.correction;
  double* d = work.residual_work;
  const double* wt = work.weights;
  const double corrector_tol = rwork[rw::corrector_tol];
  for (int i = 0; i < neq; ++i) e[i] = 0.0;

  int m = 0;
  int performed = 0;
  double norm0 = 0.0;
  bool converged = false;
  for (;;) {
    numerics::vector_scale(neq, factor, d, 1);
    linear_solve(d, work);
    for (int i = 0; i < neq; ++i) {
      y[i] = y[i] - d[i];
      e[i] = e[i] - d[i];
      yprime[i] = yprime[i] - cl * d[i];
    }
    ++performed;
    const double dnorm = weighted_rms_norm(neq, d, wt, nullptr, nullptr);
    if (m == 0) {
      norm0 = dnorm;
      if (dnorm <= tol_start) {
        converged = true;
        break;
      }
    } else {
      const double rate = std::pow(dnorm / norm0, 1.0 / m);
      // Negated so that a NaN rate (from a NaN correction) ends the iteration as divergence.
      if (!(rate <= kMaxRate)) break;
      rwork[rw::rate_factor] = rate / (1.0 - rate);
    }
    if (rwork[rw::rate_factor] * dnorm <= corrector_tol) {
      converged = true;
      break;
    }
    ++m;
    if (m >= kMaxIterations) break;
    ires = 0;
    residual_eval(t, y, yprime, cl, d, ires, callback, work);
    if (ires < 0) break;
  }
  iwork[iw::newton_iter_count] += performed;
  if (converged) {
    enorm = weighted_rms_norm(neq, e, wt, nullptr, nullptr);
    // Negated so that a NaN error estimate fails the error test.
    return !(ck * enorm <= 1.0) ? corrector_error_test_fails : corrector_converged;
  }
  return ires <= -2 ? corrector_unrecoverable : corrector_recoverable;
}

}  // namespace

int corrector_solve(double t, double* y, double* yprime, const ResidualCallback& callback, double h,
                    const int* INFO, int& idid, int k, double c_last, double ck, double& enorm,
                    const CoreWork& work) {
  const int neq = work.neq;
  OneBased<double> rwork(work.rwork);
  OneBased<int> iwork(work.iwork);
  const OneBased<const double> gamma(rwork.at(rw::gamma_coef));
  const double cl = rwork[rw::lead_coef];
  const double u = rwork[rw::unit_roundoff];

  if (INFO[0] == 0) {
    rwork[rw::matrix_lead_coef] = cl;
    iwork[iw::matrix_state] = -1;
  }
  const double ratio = cl / rwork[rw::matrix_lead_coef];
  if (ratio < kMinRatio || ratio > kMaxRatio) iwork[iw::matrix_state] = -1;
  if (cl != c_last) rwork[rw::rate_factor] = kRateReset;

  int ires = 0;
  int singular = 0;
  int status = corrector_recoverable;
  for (;;) {
    // Prediction from the difference history.
    const double* phi1 = diff_column(work, 1);
    for (int i = 0; i < neq; ++i) {
      y[i] = phi1[i];
      yprime[i] = 0.0;
    }
    for (int j = 2; j <= k + 1; ++j) {
      const double* phi = diff_column(work, j);
      for (int i = 0; i < neq; ++i) {
        y[i] = y[i] + phi[i];
        yprime[i] = yprime[i] + gamma[j] * phi[i];
      }
    }
    const double tol_start = 100.0 * u * weighted_rms_norm(neq, y, work.weights, nullptr, nullptr);

    ires = 0;
    residual_eval(t, y, yprime, cl, work.residual_work, ires, callback, work);
    if (ires < 0) break;

    if (iwork[iw::matrix_state] == -1) {
      ++iwork[iw::matrix_count];
      rwork[rw::rate_factor] = kRateReset;
      iwork[iw::matrix_state] = 0;
      ires = 0;
      fd_iteration_matrix(t, y, yprime, cl, h, callback, work, singular, ires);
      rwork[rw::matrix_lead_coef] = cl;
      if (singular != 0 || ires < 0) break;
    }

    const double factor = 2.0 / (cl / rwork[rw::matrix_lead_coef] + 1.0);
    status = newton_iterate(t, y, yprime, callback, cl, factor, tol_start, ck, ires, enorm, work);
    // A failure with an old matrix earns one more attempt with a fresh one.
    if (status == corrector_recoverable && iwork[iw::matrix_state] != 0) {
      iwork[iw::matrix_state] = -1;
      continue;
    }
    break;
  }
  iwork[iw::matrix_state] = 1;
  if (status == corrector_converged) return status;
  if (ires > -2) {
    if (status == corrector_error_test_fails) return status;
    if (ires < 0) idid = -10;
    if (singular != 0) idid = -8;
    return corrector_recoverable;
  }
  idid = -11;
  return corrector_unrecoverable;
}

}  // namespace cellfit::dae::detail
