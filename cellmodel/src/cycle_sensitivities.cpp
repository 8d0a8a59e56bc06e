// The cycle with forward sensitivities: the three steps as simulate_cycle_in_memory runs them,
// with the integrator's sensitivities switched on and an observer that collects the voltages'
// derivatives and carries the end state's derivatives from step to step.
#include "cellfit/cellmodel/cycle_sensitivities.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cellfit/dae/sensitivities.hpp"
#include "cycle_work.hpp"
#include "simulate_step.hpp"

namespace cellfit::cellmodel {
namespace {

constexpr int kRootFound = 5;
constexpr int kVoltage = 6;  // Y(7), 0-based
constexpr dae::RootFunction kRoots[3] = {root_step1, root_step2, root_step3};
constexpr dae::ResidualDerivatives kDerivatives[3] = {derivatives_step1, derivatives_step2,
                                                      derivatives_step3};

}  // namespace

struct SensitivityCycleWorkspace::Impl {
  detail::CycleWork work;
  detail::MemoryTransfer charge{kChargeTransferFile, textio::unit::transfer_cv_read};
  detail::MemoryTransfer hold{kHoldTransferFile, textio::unit::transfer_11_read};
  dae::ForwardSensitivities sensitivities{kStateSize, kParameterCount};
  double parameters[kParameterCount] = {};
  // dY/dx of the state a step ended with, the root's time included: the next step's start.
  double end[kParameterCount][kStateSize] = {};
  double* dv1 = nullptr;
  double* dv3 = nullptr;
  int nout = 0;  // outputs per step: the last one of a step without a root ends it
  bool valid = true;
  bool use_derivatives = true;  // false: directional differences of the residuals

  static void observe(void* context, int step, int k, double t, const double* y, int idid) {
    static_cast<Impl*>(context)->on_output(step, k, t, y, idid);
  }

  void on_output(int step, int k, double t, const double* y, int idid) {
    dae::ForwardSensitivities& fs = sensitivities;
    if (k == 0) {
      // Step 1 starts from a fixed state; the others from the end of the step before.
      if (step == 1) {
        for (auto& column : end) std::fill(column, column + kStateSize, 0.0);
      }
      for (int j = 0; j < kParameterCount; ++j) fs.set_initial(j, end[j]);
      fs.set_derivatives(use_derivatives ? kDerivatives[step - 1] : nullptr);
      return;
    }
    if (idid != 3 && idid != kRootFound) {
      valid = false;
      return;
    }
    if (!fs.valid()) valid = false;
    double* dv = step == 1 ? dv1 : step == 3 ? dv3 : nullptr;
    if (idid != kRootFound && k < nout) {
      // Within a step only the voltage's derivatives are recorded.
      for (int j = 0; dv != nullptr && j < kParameterCount; ++j) {
        dv[(k - 1) * kParameterCount + j] = fs.value_component(j, kVoltage);
      }
      return;
    }
    // The step's end: the whole state's derivatives, the root's time included, for the next
    // step's start.
    double dtdp[kParameterCount] = {};
    if (idid == kRootFound) {
      ModelData model{0.0};
      int idata[1] = {0};
      if (!dae::root_time_sensitivity(kRoots[step - 1], kStateSize, t, y, work.yprime, 1, 1,
                                      parameters, idata, &model, fs, dtdp)) {
        valid = false;
      }
    }
    for (int j = 0; j < kParameterCount; ++j) {
      const double* s = fs.value(j);
      for (int i = 0; i < kStateSize; ++i) end[j][i] = s[i] + work.yprime[i] * dtdp[j];
      if (dv != nullptr) dv[(k - 1) * kParameterCount + j] = end[j][kVoltage];
    }
  }
};

SensitivityCycleWorkspace::SensitivityCycleWorkspace() : impl_(std::make_unique<Impl>()) {
  impl_->work.dae.messages.print = false;
  impl_->work.print_failures = false;
}
SensitivityCycleWorkspace::~SensitivityCycleWorkspace() = default;
SensitivityCycleWorkspace::SensitivityCycleWorkspace(SensitivityCycleWorkspace&&) noexcept =
    default;
SensitivityCycleWorkspace& SensitivityCycleWorkspace::operator=(
    SensitivityCycleWorkspace&&) noexcept = default;

void SensitivityCycleWorkspace::continue_past_step_limit(bool on) {
  impl_->work.continue_past_step_limit = on;
}

void SensitivityCycleWorkspace::set_residual_derivatives(bool on) {
  impl_->use_derivatives = on;
}

long SensitivityCycleWorkspace::sensitivity_evaluations() const {
  return impl_->sensitivities.residual_evaluations();
}

CycleOutcome simulate_cycle_with_sensitivities(const IntegratorSettings& settings,
                                               const ExperimentConditions& conditions,
                                               SensitivityCycleWorkspace& workspace, int nb,
                                               const double* x, int& idid, double* step1,
                                               double* step2, double* step3, int ndata, double* dv1,
                                               double* dv3, bool& valid) {
  detail::check_cycle_inputs("cycle simulation", settings, conditions, ndata);
  SensitivityCycleWorkspace::Impl& w = *workspace.impl_;
  w.charge.clear();
  w.hold.clear();
  std::fill(w.parameters, w.parameters + kParameterCount, 0.0);
  for (int i = 0; i < nb && i < kParameterCount; ++i) w.parameters[i] = x[i];
  w.dv1 = dv1;
  w.dv3 = dv3;
  w.nout = conditions.nout;
  w.valid = true;
  w.work.dae.sensitivities = &w.sensitivities;
  const CycleObserver observer{SensitivityCycleWorkspace::Impl::observe, &w};

  // The steps exactly as the plain in-memory cycle runs them, so that the outputs agree bit
  // for bit.
  const auto last_column = [](double* outputs, int stored) -> const double* {
    return stored > 0 ? outputs + (stored - 1) * kStateSize : nullptr;
  };
  const detail::HandOver charge{nullptr, &w.charge};
  const detail::HandOver hold{nullptr, &w.hold};
  CycleOutcome outcome;
  outcome.outputs[0] = detail::simulate_step(1, settings, conditions, w.parameters, idid, step1, {},
                                             nullptr, charge, w.work, observer);
  outcome.idid[0] = idid;
  outcome.outputs[1] =
      detail::simulate_step(2, settings, conditions, w.parameters, idid, step2, charge,
                            last_column(step1, outcome.outputs[0]), hold, w.work, observer);
  outcome.idid[1] = idid;
  outcome.outputs[2] =
      detail::simulate_step(3, settings, conditions, w.parameters, idid, step3, hold,
                            last_column(step2, outcome.outputs[1]), {}, w.work, observer);
  outcome.idid[2] = idid;
  w.work.dae.sensitivities = nullptr;
  valid = w.valid;
  return outcome;
}

}  // namespace cellfit::cellmodel
