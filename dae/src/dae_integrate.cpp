// The integrator entry: input checks, the start of a problem (weights, initial step size,
// consistent initial values, initial root check) or the continuation of a running one, the
// step loop up to TOUT or a root, and the reports of failures.
#include <algorithm>
#include <cmath>

#include "cellfit/dae.hpp"
#include "cellfit/dae/work_arrays.hpp"
#include "input_validation.hpp"
#include "integrator_core.hpp"
#include "message_writer.hpp"
#include "root_finding.hpp"
#include "sensitivity_core.hpp"

namespace cellfit::dae {
namespace {

using detail::CoreWork;

constexpr int kMaxStepsPerCall = 500;
constexpr int kRootTooNearStart = -1;  // outcome of the initial root check

// The call's view of the work arrays and its local state.
struct Call {
  int neq;
  int nrt;
  int ny;
  int* info;
  double* rtol;
  double* atol;
  CoreWork work;
  detail::ResidualCallback residual;
  detail::RootCallback roots;
  double* rleft;
  double* rright;
  double* rtrial;
  int* rootflags;
  DaeContext& context;
  double tcur = 0.0;
  double h = 0.0;
  double u = 0.0;
  double tolerance_factor = 0.0;  // RF of a -2 return

  OneBased<double> rwork() const { return OneBased<double>(work.rwork); }
  OneBased<int> iwork() const { return OneBased<int>(work.iwork); }
  double* hsum() const { return rwork().at(rw::hsum); }
  int kused() const { return iwork()[iw::order_used]; }
  detail::MessageSettings& messages() const { return context.messages; }
};

// Reciprocal error weights based on v into work.weights; false when some weight is <= 0.
bool update_weights(const Call& c, const double* v) {
  detail::set_error_weights(c.neq, OneBased<int>(c.info)[info::vector_tolerances], c.rtol, c.atol,
                            v, c.work.weights, nullptr, nullptr);
  int ier = 0;
  detail::invert_weights(c.neq, c.work.weights, ier);
  return ier == 0;
}

// HMAX bound: a step longer than HMAX is shortened to HMAX, its sign kept.
double bounded_by_hmax(const Call& c, double h) {
  if (OneBased<int>(c.info)[info::use_hmax] != 1) return h;
  const double hmax = c.rwork()[rw::hmax];
  const double ratio = std::fabs(h) / hmax;
  return ratio > 1.0 ? h / ratio : h;
}

// The initial step size: RWORK(3) when given, otherwise a thousandth of the distance to TOUT,
// shortened so that the first change H0 * YPRIME is at most half a weight unit in the norm.
double initial_step(const Call& c, double tdist, const double* yprime) {
  double h0 = 0.0;
  if (OneBased<int>(c.info)[info::initial_step_given] == 1) {
    h0 = c.rwork()[rw::step_size];
  } else {
    h0 = 0.001 * std::fabs(tdist);
    const double ypnorm = detail::weighted_rms_norm(c.ny, yprime, c.work.weights, nullptr, nullptr);
    if (0.5 / h0 < ypnorm) h0 = 0.5 / ypnorm;
    h0 = std::copysign(h0, tdist);
  }
  return bounded_by_hmax(c, h0);
}

void interpolate_at(const Call& c, double t, double* y, double* yprime) {
  detail::interpolate_solution(c.tcur, t, y, yprime, c.neq, c.neq, c.kused(), c.work.diff,
                               c.hsum());
}

int check_roots(Call& c, int mode, double tout, double* y) {
  return detail::check_roots(
      c.context.root_search, mode, c.roots, c.nrt, c.neq, c.tcur, tout, y, c.work.correction,
      c.work.diff, c.neq, c.hsum(), c.kused(), c.rleft, c.rright, c.rtrial, c.rootflags, c.u,
      OneBased<int>(c.info)[info::one_step_mode], c.work.rwork, c.work.iwork);
}

// A root was found: T is the root, Y and YPRIME the solution there.
void take_root(Call& c, double& T, double* yprime, int& IDID) {
  c.iwork()[iw::root_found] = 1;
  T = c.rwork()[rw::trleft];
  std::copy(c.work.correction, c.work.correction + c.neq, yprime);
  IDID = 5;
}

void normal_return(const Call& c, double T) {
  OneBased<double> rwork = c.rwork();
  rwork[rw::tcur] = c.tcur;
  rwork[rw::tret] = T;
  rwork[rw::step_size] = c.h;
}

void failure_return(const Call& c, int idid, double& T, int& IDID) {
  detail::write_failure_messages(c.messages(), idid, c.tcur, c.h, c.tolerance_factor);
  T = c.tcur;
  OneBased<int>(c.info)[info::task_state] = -1;
  OneBased<double> rwork = c.rwork();
  rwork[rw::tcur] = c.tcur;
  rwork[rw::step_size] = c.h;
  IDID = idid;
}

// Steps until TOUT or a root; returns with IDID set (3, 5 or a failure code).
void step_loop(Call& c, double& T, double* Y, double* YPRIME, double TOUT, int& IDID) {
  OneBased<int> iwork = c.iwork();
  const double* solution = c.work.diff;  // DIFF column 1, the solution at TCUR
  for (;;) {
    int idid = 0;
    if (iwork[iw::step_count] - iwork[iw::steps_at_call_start] >= kMaxStepsPerCall) {
      idid = -1;
    } else if (!update_weights(c, solution)) {
      idid = -3;
    } else {
      // The solution's size in weight units times 100 u: above 1, the tolerances ask for
      // more than the arithmetic can deliver.
      const double rf =
          detail::weighted_rms_norm(c.ny, solution, c.work.weights, nullptr, nullptr) * 100.0 * c.u;
      if (rf > 1.0) {
        const int n = OneBased<int>(c.info)[info::vector_tolerances] == 1 ? c.neq : 1;
        for (int i = 0; i < n; ++i) {
          c.rtol[i] = rf * c.rtol[i];
          c.atol[i] = rf * c.atol[i];
        }
        c.tolerance_factor = rf;
        idid = -2;
      }
    }
    if (idid < 0) {
      // Nothing was stepped in this call: hand back the solution at TCUR, not at the last
      // output time.
      if (iwork[iw::step_count] == iwork[iw::steps_at_call_start] && c.kused() >= 1) {
        interpolate_at(c, c.tcur, Y, YPRIME);
      }
      failure_return(c, idid, T, IDID);
      return;
    }

    const double hmin = 4.0 * c.u * std::max(std::fabs(c.tcur), std::fabs(TOUT));
    c.h = bounded_by_hmax(c, c.h);
    detail::bdf_step(c.tcur, Y, YPRIME, c.residual, c.h, c.info, idid, hmin, c.work);
    if (idid < 0) {
      failure_return(c, idid, T, IDID);
      return;
    }
    // Before the root check, which moves Y to its trial times.
    if (c.context.sensitivities != nullptr) {
      detail::SensitivityCore::step(
          *c.context.sensitivities, c.tcur, Y, YPRIME, c.residual,
          {c.rtol, c.atol, OneBased<int>(c.info)[info::vector_tolerances]}, c.work);
    }

    if (c.nrt > 0 && check_roots(c, detail::roots_after_step, TOUT, Y) == detail::root_found) {
      take_root(c, T, YPRIME, IDID);
      normal_return(c, T);
      return;
    }
    if ((c.tcur - TOUT) * c.h < 0.0) continue;
    interpolate_at(c, TOUT, Y, YPRIME);
    T = TOUT;
    IDID = 3;
    normal_return(c, T);
    return;
  }
}

// First call: weights, constants, initial step size, consistent initial values, the
// difference array and the initial root check. Returns false when the call has ended.
bool start_integration(Call& c, double& T, double* Y, double* YPRIME, double TOUT, int& IDID) {
  OneBased<double> rwork = c.rwork();
  OneBased<int> iwork = c.iwork();
  OneBased<int> info_v(c.info);
  constexpr std::string_view kWeightNotPositive = "DAEINT--  SOME ELEMENT OF WT IS .LE. 0.0";

  c.tcur = T;
  if (!update_weights(c, Y)) {
    detail::report_input_error(c.messages(), kWeightNotPositive, 0, 0, 0, 0, 0.0, 0.0, c.info,
                               IDID);
    return false;
  }
  c.u = detail::unit_roundoff();
  rwork[rw::unit_roundoff] = c.u;
  const double hmin = 4.0 * c.u * std::max(std::fabs(T), std::fabs(TOUT));
  if (info_v[info::initial_values] != 0 && info_v[info::init_controls_given] == 0) {
    rwork[rw::ic_min_step_tol] = std::pow(c.u, 0.6667);
  }
  rwork[rw::corrector_tol] = 0.33;
  rwork[rw::sqrt_state_count] = std::sqrt(static_cast<double>(c.ny));
  rwork[rw::inv_sqrt_state_count] = 1.0 / rwork[rw::sqrt_state_count];
  if (info_v[info::sensitivity_21] == 0) rwork[rw::sensitivity_tol] = 0.001;

  const double tdist = TOUT - T;
  if (std::fabs(tdist) < hmin) {
    detail::report_input_error(c.messages(),
                               "DAEINT-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION", 0,
                               0, 0, 2, TOUT, T, c.info, IDID);
    return false;
  }
  if (info_v[info::initial_step_given] == 1) {
    const double h0 = rwork[rw::step_size];
    if (h0 * tdist < 0.0) {
      detail::report_input_error(c.messages(), "DAEINT--  TOUT (=R1) BEHIND T (=R2)", 0, 0, 0, 2,
                                 TOUT, T, c.info, IDID);
      return false;
    }
    if (h0 == 0.0) {
      detail::report_input_error(c.messages(), "DAEINT--  INFO(8)=1 AND H0=0.0", 0, 0, 0, 0, 0.0,
                                 0.0, c.info, IDID);
      return false;
    }
  }
  double h0 = initial_step(c, tdist, YPRIME);
  c.h = h0;

  if (info_v[info::initial_values] != 0) {
    // Two passes: the second starts from the first one's Y with YPRIME = 0, so the returned
    // derivatives do not depend on the caller's guess.
    for (int pass = 1; pass <= 2; ++pass) {
      int idid = 1;
      detail::initial_conditions(T, TOUT, Y, YPRIME, c.residual, h0, idid, c.work);
      if (idid < 0) {
        if (idid != -12) detail::write_initial_value_failure(c.messages(), T, h0);
        failure_return(c, idid, T, IDID);
        return false;
      }
      if (pass == 1) std::fill(YPRIME, YPRIME + c.neq, 0.0);
      if (!update_weights(c, Y)) {
        detail::report_input_error(c.messages(), kWeightNotPositive, 0, 0, 0, 0, 0.0, 0.0, c.info,
                                   IDID);
        return false;
      }
    }
    h0 = initial_step(c, tdist, YPRIME);
  }

  c.h = h0;
  rwork[rw::step_size] = c.h;
  double* diff1 = c.work.diff;
  double* diff2 = c.work.diff + c.neq;
  for (int i = 0; i < c.neq; ++i) {
    diff1[i] = Y[i];
    diff2[i] = c.h * YPRIME[i];
  }
  rwork[rw::trleft] = T;
  iwork[iw::root_found] = 0;
  c.hsum()[0] = c.h;
  c.hsum()[1] = 2.0 * c.h;
  iwork[iw::order_used] = 1;
  if (c.context.sensitivities != nullptr) {
    // The component types are in IWORK only when consistent initial values were computed.
    CoreWork work = c.work;
    if (info_v[info::initial_values] == 0) work.component_types = nullptr;
    detail::SensitivityCore::start(*c.context.sensitivities, T, Y, YPRIME, c.h, c.residual, work);
  }

  if (c.nrt > 0 && check_roots(c, detail::roots_at_start, TOUT, Y) == kRootTooNearStart) {
    detail::write_integrator_message(
        c.messages(), "DAEINT--  ONE OR MORE COMPONENTS OF R HAS A ROOT", 0, 0, 0, 0, 0, 0.0, 0.0);
    detail::report_input_error(c.messages(), "         TOO NEAR TO THE INITIAL POINT", 0, 0, 0, 0,
                               0.0, 0.0, c.info, IDID);
    return false;
  }
  return true;
}

// Continuation call: a root left over from the last step, the direction checks, and a TOUT
// that the last step already passed. Returns false when the call has ended.
bool continue_integration(Call& c, double& T, double* Y, double* YPRIME, double TOUT, int& IDID) {
  OneBased<double> rwork = c.rwork();
  c.tcur = rwork[rw::tcur];
  c.h = rwork[rw::step_size];
  c.u = rwork[rw::unit_roundoff];

  if (c.nrt > 0 && check_roots(c, detail::roots_at_continuation, TOUT, Y) == detail::root_found) {
    take_root(c, T, YPRIME, IDID);
    normal_return(c, T);
    return false;
  }
  c.h = bounded_by_hmax(c, c.h);
  if (TOUT == T) {
    detail::report_input_error(c.messages(), "DAEINT--  TOUT (=R1) IS EQUAL TO T (=R2)", 0, 0, 0, 2,
                               TOUT, T, c.info, IDID);
    return false;
  }
  if ((T - TOUT) * c.h > 0.0) {
    detail::report_input_error(c.messages(), "DAEINT--  TOUT (=R1) BEHIND T (=R2)", 0, 0, 0, 2,
                               TOUT, T, c.info, IDID);
    return false;
  }
  if ((c.tcur - TOUT) * c.h >= 0.0) {
    interpolate_at(c, TOUT, Y, YPRIME);
    T = TOUT;
    IDID = 3;
    normal_return(c, T);
    return false;
  }
  return true;
}

}  // namespace

void dae_integrate(ResidualFunction RESFN, const int& NEQ, double& T, double* Y, double* YPRIME,
                   const double& TOUT, int* INFO, double* RTOL, double* ATOL, int& IDID,
                   double* RWORK, const int& LRW, int* IWORK, const int& LIW, double* RDATA,
                   int* IDATA, UnusedRoutine /*JACFN*/, UnusedRoutine /*PSOL*/, void* XDATA,
                   UnusedRoutine /*SENSITIVITY_1*/, UnusedRoutine /*SENSITIVITY_2*/,
                   UnusedRoutine /*SENSITIVITY_3*/, UnusedRoutine /*SENSITIVITY_4*/,
                   RootFunction ROOTFN, const int& NRT, int* ROOTFLAGS, DaeContext& context) {
  OneBased<int> info_v(INFO);
  OneBased<int> iwork(IWORK);
  if (info_v[info::replaced_zero] == 0) info_v[info::replaced_zero] = 1;

  const int task = info_v[info::task_state];
  if (task == -1) {
    detail::report_call_after_error(context.messages, IDID);
    return;
  }
  if (task != 0 && task != 1) {
    detail::report_input_error(context.messages,
                               "DAEINT--  ELEMENT (=I1) OF INFO VECTOR IS NOT VALID", 1,
                               info::task_state, 0, 0, 0.0, 0.0, INFO, IDID);
    return;
  }
  if (task == 0 && !detail::validate_first_call(context.messages, NEQ, T, Y, TOUT, INFO, RWORK, LRW,
                                                IWORK, LIW, NRT, IDID)) {
    return;
  }

  iwork[iw::steps_at_call_start] = iwork[iw::step_count];
  if (!detail::validate_tolerances(context.messages, NEQ, RTOL, ATOL, INFO, IDID)) return;

  const int kc = diff_columns(iwork[iw::max_order], info_v[info::initial_values]);
  OneBased<double> rwork(RWORK);
  Call c{NEQ,
         NRT,
         iwork[iw::state_count],
         INFO,
         RTOL,
         ATOL,
         detail::core_work(NEQ, kc, NRT, RWORK, IWORK),
         detail::ResidualCallback{RESFN, RDATA, IDATA, XDATA},
         detail::RootCallback{ROOTFN, RDATA, IDATA, XDATA},
         rwork.at(rw::root_left(NEQ, kc)),
         rwork.at(rw::root_right(NEQ, kc, NRT)),
         rwork.at(rw::root_trial(NEQ, kc, NRT)),
         ROOTFLAGS,
         context};

  const bool stepping = task == 0 ? start_integration(c, T, Y, YPRIME, TOUT, IDID)
                                  : continue_integration(c, T, Y, YPRIME, TOUT, IDID);
  if (stepping) step_loop(c, T, Y, YPRIME, TOUT, IDID);
  if (context.sensitivities != nullptr && (IDID == 3 || IDID == 5)) {
    detail::SensitivityCore::output(*context.sensitivities, rwork[rw::tcur], T, c.work);
  }
}

void dae_integrate(ResidualFunction RESFN, const int& NEQ, double& T, double* Y, double* YPRIME,
                   const double& TOUT, int* INFO, double* RTOL, double* ATOL, int& IDID,
                   double* RWORK, const int& LRW, int* IWORK, const int& LIW, double* RDATA,
                   int* IDATA, UnusedRoutine JACFN, UnusedRoutine PSOL, void* XDATA,
                   UnusedRoutine SENSITIVITY_1, UnusedRoutine SENSITIVITY_2,
                   UnusedRoutine SENSITIVITY_3, UnusedRoutine SENSITIVITY_4, RootFunction ROOTFN,
                   const int& NRT, int* ROOTFLAGS) {
  // The context of every caller that brings none: one integration at a time.
  static DaeContext process_context;
  dae_integrate(RESFN, NEQ, T, Y, YPRIME, TOUT, INFO, RTOL, ATOL, IDID, RWORK, LRW, IWORK, LIW,
                RDATA, IDATA, JACFN, PSOL, XDATA, SENSITIVITY_1, SENSITIVITY_2, SENSITIVITY_3,
                SENSITIVITY_4, ROOTFN, NRT, ROOTFLAGS, process_context);
}

}  // namespace cellfit::dae
