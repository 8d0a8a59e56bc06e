// Consistent initial values: the algebraic components of Y and the derivatives of the
// differential components, by a damped Newton iteration on an artificial backward Euler step.
#include <algorithm>
#include <cmath>

#include "cellfit/numerics.hpp"
#include "integrator_core.hpp"

namespace cellfit::dae::detail {
namespace {

// Each failed attempt shrinks the artificial step, which makes the iteration matrix more
// dominated by its dG/dY' part and the problem closer to the exact one.
constexpr double kStepReduction = 0.1;
// An iteration that hits its limit while contracting at least this fast deserves a new matrix.
constexpr double kRateLimit = 0.8;
constexpr double kSufficientDecrease = 0.0001;

// Results of the Newton iteration (besides 0 = converged and -1 = stop).
constexpr int kLimitWhileConverging = 1;
constexpr int kLimitDiverging = 2;
constexpr int kLineSearchFailed = 3;

// Line search results.
constexpr int kAccepted = 0;
constexpr int kStepTooSmall = 1;
constexpr int kResidualFailed = 2;

struct IcProblem {
  double t;
  double* y;
  double* yprime;
  const ResidualCallback& callback;
  const CoreWork& work;
  double h_ic;
  double c_ic;
  double norm_scale;  // multiplies every fnorm: |c_ic| |tout - t| when all are differential
  double epsilon;     // convergence tolerance on the scaled Newton step
};

double norm(const IcProblem& p, const double* v) {
  return weighted_rms_norm(p.work.neq, v, p.work.weights, nullptr, nullptr);
}

void ic_iteration_matrix(const IcProblem& p, int& info, int& ires) {
  form_iteration_matrix(p.t, p.y, p.yprime, p.c_ic, p.h_ic, MatrixUnknowns::initial_values,
                        p.callback, p.work, info, ires);
}

// Trial point y_new, yprime_new = current point moved by rl times the Newton step p.
void ic_candidate(const IcProblem& p, const double* step, double rl, double* y_new,
                  double* yprime_new) {
  for (int i = 0; i < p.work.neq; ++i) {
    if (p.work.component_types[i] < 0) {
      y_new[i] = p.y[i] - rl * step[i];
      yprime_new[i] = p.yprime[i];
    } else {
      y_new[i] = p.y[i];
      yprime_new[i] = p.yprime[i] - rl * p.c_ic * step[i];
    }
  }
}

// The Newton step at (y_new, yprime_new) into work.correction, and its scaled norm.
void ic_step_norm(const IcProblem& p, double* y_new, double* yprime_new, double& fnorm_new,
                  int& ires) {
  ires = 0;
  residual_eval(p.t, y_new, yprime_new, p.c_ic, p.work.correction, ires, p.callback, p.work);
  if (ires < 0) return;
  linear_solve(p.work.correction, p.work);
  fnorm_new = norm(p, p.work.correction) * p.norm_scale;
}

int ic_line_search(const IcProblem& p, const double* step, double pnorm, double& fnorm, int& ires) {
  const OneBased<double> rwork(p.work.rwork);
  const OneBased<int> iwork(p.work.iwork);
  const int neq = p.work.neq;
  double* y_new = diff_column(p.work, 3);
  double* yprime_new = diff_column(p.work, 4);
  const double f1 = fnorm * fnorm / 2.0;
  const double slope = -fnorm * fnorm;
  double rl = 1.0;
  const double rl_min = rwork[rw::ic_min_step_tol] / pnorm;
  for (;;) {
    ic_candidate(p, step, rl, y_new, yprime_new);
    double fnorm_new = 0.0;
    ic_step_norm(p, y_new, yprime_new, fnorm_new, ires);
    if (ires < 0) return kResidualFailed;
    if (iwork[iw::ic_no_line_search] == 1 ||
        fnorm_new * fnorm_new / 2.0 <= f1 + kSufficientDecrease * slope * rl) {
      numerics::vector_copy(neq, y_new, 1, p.y, 1);
      numerics::vector_copy(neq, yprime_new, 1, p.yprime, 1);
      fnorm = fnorm_new;
      return kAccepted;
    }
    if (!(rl >= rl_min)) return kStepTooSmall;  // NaN pnorm: no usable step
    rl = rl / 2.0;
  }
}

// Newton iteration with the current factored matrix, from G at the current point in
// residual_work. Returns 0 converged, 1 limit while converging, 2 limit while diverging,
// 3 line search failed, -1 the residual function asked to stop.
int ic_newton_iterate(const IcProblem& p, int& ires) {
  const CoreWork& work = p.work;
  OneBased<int> iwork(work.iwork);
  const int neq = work.neq;
  double* step = work.residual_work;
  int n_it = 0;
  int m = 0;
  linear_solve(step, work);
  double pnorm = norm(p, step);
  double fnorm = pnorm * p.norm_scale;
  int result = 0;
  // The tests on fnorm and rl are written so that NaN counts as failure: a NaN Newton step
  // must not pass as converged, nor keep the line search halving rl forever.
  if (!(fnorm <= p.epsilon)) {
    for (;;) {
      const double fnorm_old = fnorm;
      const int code = ic_line_search(p, step, pnorm, fnorm, ires);
      ++n_it;
      const double rate = fnorm / fnorm_old;
      if (code != kAccepted) {
        result = ires <= -2 ? -1 : kLineSearchFailed;
        break;
      }
      if (fnorm <= p.epsilon) {
        result = 0;
        break;
      }
      ++m;
      if (m >= iwork[iw::ic_max_iter]) {
        result = rate <= kRateLimit ? kLimitWhileConverging : kLimitDiverging;
        break;
      }
      numerics::vector_copy(neq, work.correction, 1, step, 1);
      pnorm = fnorm;
    }
  }
  iwork[iw::newton_iter_count] += n_it;
  return result;
}

// Returns 0 success, 1 limit reached while converging, 2 other recoverable failure,
// -1 unrecoverable (idid set to -8 or -11 where the failure came before the iteration).
int ic_nonlinear_solve(const IcProblem& p, int& idid) {
  OneBased<int> iwork(p.work.iwork);
  int nj = 0;
  int result = 0;
  int ires = 0;
  int singular = 0;
  for (;;) {
    ires = 0;
    residual_eval(p.t, p.y, p.yprime, p.c_ic, p.work.residual_work, ires, p.callback, p.work);
    if (ires < 0) break;
    ++nj;
    ++iwork[iw::matrix_count];
    ires = 0;
    ic_iteration_matrix(p, singular, ires);
    if (ires < 0 || singular != 0) break;
    result = ic_newton_iterate(p, ires);
    if (result == kLimitWhileConverging && nj < iwork[iw::ic_max_matrix]) continue;
    return result == 0 ? 0 : std::min(result, 2);
  }
  if (singular != 0) {
    idid = -8;
    return -1;
  }
  if (ires <= -2) {
    idid = -11;
    return -1;
  }
  return 2;
}

}  // namespace

void initial_conditions(double t, double tout, double* y, double* yprime,
                        const ResidualCallback& callback, double h, int& idid,
                        const CoreWork& work) {
  const OneBased<double> rwork(work.rwork);
  OneBased<int> iwork(work.iwork);
  const int neq = work.neq;
  idid = 1;
  numerics::vector_copy(neq, y, 1, diff_column(work, 1), 1);
  numerics::vector_copy(neq, yprime, 1, diff_column(work, 2), 1);

  bool all_differential = true;
  for (int i = 0; i < neq; ++i) {
    if (work.component_types[i] < 0) all_differential = false;
  }

  IcProblem p{t,        y,    yprime,
              callback, work, 0.0,
              0.0,      1.0,  rwork[rw::ic_tol_factor] * rwork[rw::corrector_tol]};
  p.h_ic = h < 0.0 ? -1.0 : 1.0;
  p.c_ic = p.h_ic;
  int n_h = 1;
  for (;;) {
    if (all_differential) p.norm_scale = std::fabs(p.c_ic) * std::fabs(tout - t);
    const int status = ic_nonlinear_solve(p, idid);
    if (idid < 0 || status == 0) return;
    ++iwork[iw::conv_fail_count];
    if (status == -1 || n_h == iwork[iw::ic_max_h_tries]) {
      idid = -12;
      return;
    }
    ++n_h;
    p.h_ic = kStepReduction * p.h_ic;
    p.c_ic = 1.0 / p.h_ic;
    if (status == 2) {
      // A failure that did not converge at all starts again from the entry values.
      numerics::vector_copy(neq, diff_column(work, 1), 1, y, 1);
      numerics::vector_copy(neq, diff_column(work, 2), 1, yprime, 1);
    }
  }
}

}  // namespace cellfit::dae::detail
