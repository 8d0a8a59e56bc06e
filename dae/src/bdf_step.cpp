// One step of the variable-order, variable-step BDF method in fixed-leading-coefficient form.
#include <algorithm>
#include <cmath>

#include "cellfit/numerics.hpp"
#include "integrator_core.hpp"

namespace cellfit::dae::detail {
namespace {

constexpr int kMaxCorrectorFailures = 10;  // per call
constexpr int kErrorFailuresForMinus9 = 3;

}  // namespace

void bdf_step(double& tcur, double* y, double* yprime, const ResidualCallback& callback, double& h,
              int* INFO, int& idid, double hmin, const CoreWork& work) {
  const int neq = work.neq;
  OneBased<double> rwork(work.rwork);
  OneBased<int> iwork(work.iwork);
  OneBased<double> alpha(rwork.at(rw::alpha_coef));
  OneBased<double> beta(rwork.at(rw::beta_coef));
  OneBased<double> gamma(rwork.at(rw::gamma_coef));
  OneBased<double> psi(rwork.at(rw::hsum));
  OneBased<double> sigma(rwork.at(rw::sigma_coef));
  const double* wt = work.weights;
  double* e = work.correction;
  double* v = work.residual_work;
  const int max_order = iwork[iw::max_order];
  auto phi = [&work](int j) { return diff_column(work, j); };
  auto norm = [neq, wt](const double* x) {
    return weighted_rms_norm(neq, x, wt, nullptr, nullptr);
  };

  const double t_start = tcur;
  int n_cf = 0;
  int n_ef = 0;

  // A problem whose first call ended before any step (IDID = -2 or -3, say) and was then
  // resumed with INFO(1) = 1 has no step history yet: the entry's start left KUSED = 1, which
  // a started step sets to 0 until it is accepted. Without this it would step with order 0,
  // lead coefficient -0 and a NaN correction factor.
  if (iwork[iw::step_count] == 0 && iwork[iw::order_used] != 0) INFO[0] = 0;
  if (INFO[0] == 0) {
    iwork[iw::order] = 1;
    iwork[iw::order_used] = 0;
    rwork[rw::last_h] = 0.0;
    psi[1] = h;
    rwork[rw::lead_coef] = 1.0 / h;
    iwork[iw::phase] = 0;
    iwork[iw::const_step_count] = 0;
  }

  for (;;) {
    // Coefficients of this attempt.
    const int k = iwork[iw::order];
    const int kused = iwork[iw::order_used];
    if (h != rwork[rw::last_h] || k != kused) iwork[iw::const_step_count] = 0;
    iwork[iw::const_step_count] = std::min(iwork[iw::const_step_count] + 1, kused + 2);
    const int ns = iwork[iw::const_step_count];

    // After k + 1 steps at constant H and order the coefficients no longer change.
    if (ns <= k + 1) {
      beta[1] = 1.0;
      alpha[1] = 1.0;
      gamma[1] = 0.0;
      sigma[1] = 1.0;
      double t1 = h;
      for (int i = 2; i <= k + 1; ++i) {
        const double t2 = psi[i - 1];
        psi[i - 1] = t1;
        beta[i] = beta[i - 1] * psi[i - 1] / t2;
        t1 = t2 + h;
        alpha[i] = h / t1;
        sigma[i] = (i - 1) * sigma[i - 1] * alpha[i];
        gamma[i] = gamma[i - 1] + alpha[i - 1] / h;
      }
      psi[k + 1] = t1;
    }
    double alphas = 0.0;
    double alpha0 = 0.0;
    for (int j = 1; j <= k; ++j) {
      alphas = alphas - 1.0 / j;
      alpha0 = alpha0 - alpha[j];
    }
    const double c_last = rwork[rw::lead_coef];
    rwork[rw::lead_coef] = -alphas / h;
    const double ck = std::max(std::fabs(alpha[k + 1] + alphas - alpha0), alpha[k + 1]);
    for (int j = ns + 1; j <= k + 1; ++j) numerics::vector_scale(neq, beta[j], phi(j), 1);

    tcur = tcur + h;
    idid = 1;

    double enorm = 0.0;
    const int status =
        corrector_solve(tcur, y, yprime, callback, h, INFO, idid, k, c_last, ck, enorm, work);
    const bool corrector_failed =
        status == corrector_recoverable || status == corrector_unrecoverable;

    int k_new = k;
    double est = 0.0;
    double erk = 0.0;
    double terk = 0.0;
    double erkm1 = 0.0;
    double terkm1 = 0.0;
    if (!corrector_failed) {
      // Local error estimates at orders k, k - 1 and k - 2.
      erk = sigma[k + 1] * enorm;
      terk = (k + 1) * erk;
      est = erk;
      if (k > 1) {
        const double* phik1 = phi(k + 1);
        for (int i = 0; i < neq; ++i) v[i] = phik1[i] + e[i];
        erkm1 = sigma[k] * norm(v);
        terkm1 = k * erkm1;
        if (k == 2) {
          if (terkm1 <= 0.5 * terk) {
            k_new = k - 1;
            est = erkm1;
          }
        } else {
          const double* phik = phi(k);
          for (int i = 0; i < neq; ++i) v[i] = phik[i] + v[i];
          const double erkm2 = sigma[k - 1] * norm(v);
          const double terkm2 = (k - 1) * erkm2;
          if (std::max(terkm1, terkm2) <= terk) {
            k_new = k - 1;
            est = erkm1;
          }
        }
      }
    }

    if (!corrector_failed && ck * enorm <= 1.0) {
      // Accepted step.
      idid = 1;
      ++iwork[iw::step_count];
      const int kdiff = k - kused;
      iwork[iw::order_used] = k;
      rwork[rw::last_h] = h;
      if (k_new == k - 1 || k == max_order) iwork[iw::phase] = 1;

      if (iwork[iw::phase] == 0) {
        // Initial phase: raise the order and double H until the estimates object.
        iwork[iw::order] = k + 1;
        h = 2.0 * h;
      } else {
        int new_order = k;
        if (k_new == k - 1) {
          new_order = k - 1;
          est = erkm1;
        } else if (k == max_order || k + 1 >= ns || kdiff == 1) {
          // Order stays k: too few steps at this order to judge order k + 1.
        } else {
          const double* phik2 = phi(k + 2);
          for (int i = 0; i < neq; ++i) v[i] = e[i] - phik2[i];
          const double erkp1 = norm(v) / (k + 2);
          const double terkp1 = (k + 2) * erkp1;
          if (k == 1) {
            if (terkp1 < 0.5 * terk) {
              new_order = 2;
              est = erkp1;
            }
          } else if (terkm1 <= std::min(terk, terkp1)) {
            new_order = k - 1;
            est = erkm1;
          } else if (terkp1 < terk) {
            new_order = k + 1;
            est = erkp1;
          }
        }
        iwork[iw::order] = new_order;
        double r = std::pow(2.0 * est + 0.0001, -1.0 / (new_order + 1));
        if (r >= 2.0) {
          h = 2.0 * h;
        } else if (r <= 1.0) {
          // Shrink by at least 10% and at most by half.
          r = std::max(0.5, std::min(0.9, r));
          h = r * h;
        }
      }

      // Update the differences with the order of the step just taken.
      if (k < max_order) numerics::vector_copy(neq, e, 1, phi(k + 2), 1);
      numerics::vector_axpy(neq, 1.0, e, 1, phi(k + 1), 1);
      for (int j = k; j >= 1; --j) numerics::vector_axpy(neq, 1.0, phi(j + 1), 1, phi(j), 1);
      INFO[0] = 1;
      return;
    }

    // Failed attempt: restore the history to the last accepted point.
    iwork[iw::phase] = 1;
    tcur = t_start;
    for (int j = ns + 1; j <= k + 1; ++j) numerics::vector_scale(neq, 1.0 / beta[j], phi(j), 1);
    for (int i = 2; i <= k + 1; ++i) psi[i - 1] = psi[i] - h;

    double r = 0.25;
    bool give_up = false;
    if (corrector_failed) {
      ++iwork[iw::conv_fail_count];
      if (status == corrector_unrecoverable) {
        give_up = true;
      } else {
        ++n_cf;
        r = 0.25;
        h = 0.25 * h;
        if (n_cf >= kMaxCorrectorFailures || std::fabs(h) < hmin) {
          if (idid == 1) idid = -7;
          if (n_ef >= kErrorFailuresForMinus9) idid = -9;
          give_up = true;
        }
      }
    } else {
      ++n_ef;
      ++iwork[iw::error_fail_count];
      if (n_ef == 1) {
        iwork[iw::order] = k_new;
        r = 0.9 * std::pow(2.0 * est + 0.0001, -1.0 / (k_new + 1));
        r = std::max(0.25, std::min(0.9, r));
        h = r * h;
      } else if (n_ef == 2) {
        iwork[iw::order] = k_new;
        r = 0.25;
        h = 0.25 * h;
      } else {
        iwork[iw::order] = 1;
        r = 0.25;
        h = 0.25 * h;
      }
      if (std::fabs(h) < hmin) {
        idid = -6;
        give_up = true;
      }
    }

    if (give_up) {
      interpolate_solution(tcur, tcur, y, yprime, neq, neq, iwork[iw::order], work.diff, psi.at(1));
      INFO[0] = 1;
      if (idid >= 0) idid = -7;
      return;
    }

    // Before the first accepted step Phi_2 = H * Y'(t0) must follow every change of H.
    if (iwork[iw::order_used] == 0) {
      psi[1] = h;
      numerics::vector_scale(neq, r, phi(2), 1);
    }
  }
}

}  // namespace cellfit::dae::detail
