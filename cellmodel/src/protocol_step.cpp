#include "protocol_step.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "cellfit/dae.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::cellmodel::detail {
namespace {

constexpr int kRootFound = 5;      // IDID
constexpr int kTooManySteps = -1;  // IDID: 500 steps before TOUT
// A rest resumes this often after 500 steps: 5000 steps in all are far more than the slow
// relaxation at zero current takes between two records, so a rest that needs more has lost
// its way.
constexpr int kRestResumptions = 9;

void no_routine() {}

// The hold at the voltage of XDATA is the charge with the current as unknown: the charge's
// residuals at the held voltage and at current y7 are those of the hold term for term (the
// specified hold's bit for bit at 1.7 V).
void residual_hold(const double& T, const double* Y, const double* YPRIME, const double& CFAC,
                   double* GVAL, int& IRES, double* RDATA, int* IDATA, void* XDATA) {
  const auto& data = *static_cast<const ProtocolStepData*>(XDATA);
  const double held[kStateSize] = {Y[0], Y[1], Y[2], Y[3], Y[4], Y[5], data.hold_voltage};
  ModelData current{Y[6]};
  residual_step1(T, held, YPRIME, CFAC, GVAL, IRES, RDATA, IDATA, &current);
}

void root_end_value(const int& /*NEQ*/, const double& /*T*/, const double* Y,
                    const double* /*YPRIME*/, const int& /*NRT*/, double* RVAL, double* /*RDATA*/,
                    int* /*IDATA*/, void* XDATA) {
  RVAL[0] = Y[6] - static_cast<const ProtocolStepData*>(XDATA)->end_value;
}

dae::ResidualFunction residual_of(ProtocolStepKind kind) {
  switch (kind) {
    case ProtocolStepKind::hold:
      return residual_hold;
    case ProtocolStepKind::discharge:
      return residual_step3;
    case ProtocolStepKind::charge:
    case ProtocolStepKind::rest:
      break;
  }
  // At zero current the charge's residuals are the rest's: every current term vanishes and
  // both kinetic logarithms are ln 1.
  return residual_step1;
}

}  // namespace

int run_protocol_step(const ProtocolStep& step, const IntegratorSettings& settings,
                      double* parameters, int& idid, double* outputs, MemoryTransfer* read_from,
                      MemoryTransfer* write_to, CycleWork& work, const CycleObserver& observer) {
  const int neq = kStateSize;
  const int lrw = CycleWork::kLrw;
  const int liw = CycleWork::kLiw;
  const bool rest = step.kind == ProtocolStepKind::rest;

  prepare_step_work(settings, work);
  int* info_array = work.info;
  dae::OneBased<int> info(info_array);
  double* y = work.y;
  double* yprime = work.yprime;
  for (int i = 0; i < kStateSize; ++i) y[i] = kInitialState[i];
  if (read_from != nullptr) read_from->take_state(y);

  // The seventh item the hand-over carries to the next step: the applied current after the
  // charge, the held voltage in single precision after the hold (both as the transfer files
  // carry them), the voltage reached after a discharge or a rest.
  std::string& last_line = work.last_line;
  const auto set_last_line = [&last_line](textio::WriteItem item) {
    last_line.clear();
    const std::array<textio::WriteItem, 1> items = {item};
    textio::append_free_format(last_line, items);
  };
  if (step.kind == ProtocolStepKind::charge) set_last_line(step.data.model.current);
  if (step.kind == ProtocolStepKind::hold)
    set_last_line(static_cast<float>(step.data.hold_voltage));

  ProtocolStepData data = step.data;
  int idata[1] = {0};
  int rootflags[1] = {0};
  const int nrt = rest ? 0 : 1;
  const dae::ResidualFunction residual = residual_of(step.kind);

  if (observer.callback != nullptr) {
    observer.callback(observer.context, step.number, 0, 0.0, y, idid);
  }

  double t = 0.0;
  double tout = 0.0;
  int stored = 0;
  const auto integrate_to = [&](double target) {
    do {
      dae::dae_integrate(residual, neq, t, y, yprime, target, info_array, work.rtol, work.atol,
                         idid, work.rwork, lrw, work.iwork, liw, parameters, idata, no_routine,
                         no_routine, &data, no_routine, no_routine, no_routine, no_routine,
                         root_end_value, nrt, rootflags, work.dae);
    } while (!rest && resume_after_step_limit(idid, work));
    for (int resumed = 0; rest && idid == kTooManySteps && resumed < kRestResumptions; ++resumed) {
      info[dae::info::task_state] = 1;
      dae::dae_integrate(residual, neq, t, y, yprime, target, info_array, work.rtol, work.atol,
                         idid, work.rwork, lrw, work.iwork, liw, parameters, idata, no_routine,
                         no_routine, &data, no_routine, no_routine, no_routine, no_routine,
                         root_end_value, nrt, rootflags, work.dae);
    }
  };
  const auto hand_over = [&] {
    if (write_to == nullptr) return;
    if (step.kind == ProtocolStepKind::discharge || rest) set_last_line(y[6]);
    write_to->write(y, last_line);
  };
  const auto failed = [&] {
    if (idid > 0) return false;
    if (work.print_failures) {
      textio::free_format_write(textio::console(), {static_cast<std::int32_t>(idid)});
    }
    return true;
  };

  for (int k = 1; k <= step.count; ++k) {
    // Repeated addition, so that the output times are the sums the measurement was taken at.
    tout = rest ? step.times[k - 1] : tout + step.interval;
    integrate_to(tout);
    double* column = outputs + static_cast<std::ptrdiff_t>(k - 1) * kStateSize;
    for (int i = 0; i < kStateSize; ++i) column[i] = y[i];
    stored = k;
    hand_over();
    if (observer.callback != nullptr) {
      observer.callback(observer.context, step.number, k, t, y, idid);
    }
    if (idid == kRootFound) return stored;
    if (failed()) return stored;
  }
  if (rest && step.end_time > t) {
    integrate_to(step.end_time);
    hand_over();
    if (observer.callback != nullptr) {
      observer.callback(observer.context, step.number, stored + 1, t, y, idid);
    }
    failed();
  }
  return stored;
}

}  // namespace cellfit::cellmodel::detail
