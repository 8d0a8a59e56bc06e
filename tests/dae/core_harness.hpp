// A small driver around the integrator's core for tests: work arrays laid out as the entry
// lays them out (dense matrix, no roots), and a stepping loop.
#pragma once

#include <cmath>
#include <vector>

#include "../../dae/src/integrator_core.hpp"

namespace cellfit::dae::testing {

struct CoreHarness {
  static constexpr int kMaxOrder = 5;

  int neq;
  int kc;
  std::vector<double> rwork_storage;
  std::vector<int> iwork_storage;
  std::vector<double> rtol, atol;
  int info[info::size] = {};
  detail::CoreWork work{};
  detail::ResidualCallback callback{};
  double tcur = 0.0;
  double h = 0.0;
  double hmin = 0.0;

  CoreHarness(int n, ResidualFunction residual, double tolerance, bool with_ic = false)
      : neq(n),
        kc(diff_columns(kMaxOrder, with_ic ? 1 : 0)),
        rwork_storage(static_cast<std::size_t>(rw::matrix(n, kc, 0) - 1 + n * n), 0.0),
        iwork_storage(static_cast<std::size_t>(iw::fixed_length + 2 * n), 0),
        rtol(static_cast<std::size_t>(n), tolerance),
        atol(static_cast<std::size_t>(n), tolerance) {
    OneBased<int> iwork(iwork_storage.data());
    OneBased<double> rwork(rwork_storage.data());
    iwork[iw::max_order] = kMaxOrder;
    iwork[iw::pivot_start] = iw::component_types + (with_ic ? n : 0);
    iwork[iw::ic_max_iter] = 5;
    iwork[iw::ic_max_matrix] = 6;
    iwork[iw::ic_max_h_tries] = 5;
    iwork[iw::ic_no_line_search] = 0;
    rwork[rw::unit_roundoff] = detail::unit_roundoff();
    rwork[rw::corrector_tol] = 0.33;
    rwork[rw::ic_min_step_tol] = std::pow(rwork[rw::unit_roundoff], 0.6667);
    rwork[rw::ic_tol_factor] = 0.01;
    work = detail::core_work(n, kc, 0, rwork_storage.data(), iwork_storage.data());
    callback = detail::ResidualCallback{residual, nullptr, nullptr, nullptr};
  }

  OneBased<int> iwork() { return OneBased<int>(iwork_storage.data()); }
  OneBased<double> rwork() { return OneBased<double>(rwork_storage.data()); }
  double* psi() { return rwork().at(rw::hsum); }

  // Weights from v, inverted; returns the error flag of the inversion.
  int SetWeights(const double* v) {
    detail::set_error_weights(neq, 1, rtol.data(), atol.data(), v, work.weights, nullptr, nullptr);
    int ier = 0;
    detail::invert_weights(neq, work.weights, ier);
    return ier;
  }

  // Starts a problem at t0 with consistent y, yprime and the initial step h0.
  void Start(double t0, const double* y, const double* yprime, double h0) {
    tcur = t0;
    h = h0;
    SetWeights(y);
    for (int i = 0; i < neq; ++i) {
      detail::diff_column(work, 1)[i] = y[i];
      detail::diff_column(work, 2)[i] = h * yprime[i];
    }
    psi()[0] = h;
    psi()[1] = 2.0 * h;
    iwork()[iw::order_used] = 1;
    info[0] = 0;
  }

  // One step with fresh weights, as the entry takes it.
  int Step(double* y, double* yprime, double tout) {
    SetWeights(detail::diff_column(work, 1));
    hmin = 4.0 * rwork()[rw::unit_roundoff] * std::fmax(std::fabs(tcur), std::fabs(tout));
    int idid = 0;
    detail::bdf_step(tcur, y, yprime, callback, h, info, idid, hmin, work);
    return idid;
  }

  // Steps until tout is passed, then interpolates there. Returns the last idid.
  int Integrate(double* y, double* yprime, double tout, int max_steps = 100000) {
    int idid = 1;
    for (int n = 0; n < max_steps && (tcur - tout) * h < 0.0; ++n) {
      idid = Step(y, yprime, tout);
      if (idid < 0) return idid;
    }
    detail::interpolate_solution(tcur, tout, y, yprime, neq, neq, iwork()[iw::order_used],
                                 work.diff, psi());
    return idid;
  }
};

}  // namespace cellfit::dae::testing
