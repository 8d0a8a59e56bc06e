/*
 * Computes the fit's residuals and their exact-run derivatives from a single cycle simulation that
 * carries the parameter sensitivities along. Impl owns copies of the inputs and buffers that are
 * sized once and reused by each evaluation. An evaluation marks the voltages as unreached,
 * simulates, rejects failed cycles, and only then writes the residuals and the matrix, charge rows
 * before discharge rows. The return value speaks for the residuals and jacobian_valid for the
 * derivatives, so a caller needs both.
 */
#include "cellfit/estimation/cycle_jacobian.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "cellfit/cellmodel/cycle_sensitivities.hpp"
#include "cellfit/textio.hpp"
#include "criterion.hpp"

namespace cellfit::estimation {

struct CycleJacobian::Impl {
  Impl(const cellmodel::IntegratorSettings& settings_, const Experiment& experiment_)
      : settings(settings_),
        experiment(experiment_),
        step1(static_cast<std::size_t>(detail::kRows * experiment_.ndata)),
        step2(step1.size()),
        step3(step1.size()),
        dv1(static_cast<std::size_t>(kParameterCount * experiment_.ndata)),
        dv3(dv1.size()) {}

  const cellmodel::IntegratorSettings settings;
  const Experiment experiment;
  cellmodel::SensitivityCycleWorkspace workspace;
  // Declaration order matters: step2 and step3 take their size from step1, and dv3 from dv1.
  std::vector<double> step1, step2, step3, dv1, dv3;
  int idid = 0;
  long simulations = 0;
};

CycleJacobian::CycleJacobian(const cellmodel::IntegratorSettings& settings,
                             const Experiment& experiment) {
  // The same checks as the plain evaluator's, with its reports.
  CycleEvaluator check(settings, experiment);
  impl_ = std::make_unique<Impl>(settings, experiment);
}

CycleJacobian::~CycleJacobian() = default;
// A moved-from object has no Impl, so it may only be destroyed or assigned to.
CycleJacobian::CycleJacobian(CycleJacobian&&) noexcept = default;

int CycleJacobian::residual_count() const {
  return 2 * impl_->experiment.ndata;
}

bool CycleJacobian::residuals_and_jacobian(const double* x, double* r, double* jacobian,
                                           bool& jacobian_valid) {
  Impl& d = *impl_;
  ++d.simulations;
  const int ndata = d.experiment.ndata;
  jacobian_valid = false;
  // The buffers still hold the previous evaluation, whose voltages would otherwise pass for this
  // run's.
  detail::mark_unreached(d.step1.data(), d.step3.data(), ndata);
  cellmodel::CycleOutcome outcome;
  try {
    outcome = cellmodel::simulate_cycle_with_sensitivities(
        d.settings, d.experiment.conditions, d.workspace, kParameterCount, x, d.idid,
        d.step1.data(), d.step2.data(), d.step3.data(), ndata, d.dv1.data(), d.dv3.data(),
        jacobian_valid);
  } catch (const textio::FatalInputError&) {
    // The simulation had this flag by reference and may have set it before throwing.
    jacobian_valid = false;
    return false;
  }
  // A step whose last integrator call failed fails the cycle, as it does the plain
  // evaluator's: the records after its last output would be compared with a stalled voltage.
  for (const int code : outcome.idid) {
    if (code <= 0) {
      jacobian_valid = false;
      return false;
    }
  }
  // Without a first voltage in both charge and discharge there is nothing to compare; r and
  // jacobian stay unwritten.
  if (std::isnan(d.step1[detail::voltage_index(0)]) ||
      std::isnan(d.step3[detail::voltage_index(0)])) {
    return false;
  }
  detail::for_each_difference(d.step1.data(), d.step3.data(), ndata, d.experiment.measured,
                              [r, ndata](int i, double d1, double d3) {
                                r[i] = d1;
                                r[ndata + i] = d3;
                              });
  // Each record takes the derivative of the column it was compared with: the last stored one
  // at or before it (for_each_difference's rule); before any, the voltage 0 does not move.
  const double* last1 = nullptr;
  const double* last3 = nullptr;
  for (int i = 0; i < ndata; ++i) {
    // If records 0 to 2 are stored and 3 is NaN, record 3 reuses the derivatives of record 2.
    if (!std::isnan(d.step1[detail::voltage_index(i)]))
      last1 = &d.dv1[static_cast<std::size_t>(i * kParameterCount)];
    if (!std::isnan(d.step3[detail::voltage_index(i)]))
      last3 = &d.dv3[static_cast<std::size_t>(i * kParameterCount)];
    for (int j = 0; j < kParameterCount; ++j) {
      // Row-major; the minus sign is there because the simulated voltage enters the residual
      // negatively.
      jacobian[i * kParameterCount + j] = last1 != nullptr ? -last1[j] : 0.0;
      jacobian[(ndata + i) * kParameterCount + j] = last3 != nullptr ? -last3[j] : 0.0;
    }
  }
  // A non-finite derivative clears only the flag: the residuals remain usable, so the call still
  // succeeds.
  for (int i = 0; i < 2 * ndata * kParameterCount; ++i) {
    if (!std::isfinite(jacobian[i])) jacobian_valid = false;
  }
  return true;
}

long CycleJacobian::simulations() const {
  return impl_->simulations;
}

long CycleJacobian::sensitivity_evaluations() const {
  return impl_->workspace.sensitivity_evaluations();
}

void CycleJacobian::continue_past_step_limit(bool on) {
  impl_->workspace.continue_past_step_limit(on);
}

}  // namespace cellfit::estimation
