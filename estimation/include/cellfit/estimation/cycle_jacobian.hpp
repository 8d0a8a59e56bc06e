// The residual vector of one experiment together with its Jacobian, from one simulation of
// the cycle with forward sensitivities (cellfit/cellmodel/cycle_sensitivities.hpp).
#pragma once

#include <memory>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation/cycle_evaluator.hpp"

namespace cellfit::estimation {

// The residuals are bit for bit those of CycleEvaluator::residuals at the same x (the same
// steps, the same hand-overs). The Jacobian J (2 ndata x 5, row-major) is d r_i / d x_j =
// -d(simulated voltage of record i)/dx_j: a record compared with a step's last voltage (past
// its end) takes the derivative of that voltage, the root's time included, which for the
// charge and the discharge (roots at a fixed voltage) is 0 up to rounding. One object per
// thread; after construction nothing is allocated. Throws std::invalid_argument at
// construction as CycleEvaluator does.
class CycleJacobian {
 public:
  CycleJacobian(const cellmodel::IntegratorSettings& settings, const Experiment& experiment);
  ~CycleJacobian();
  CycleJacobian(CycleJacobian&&) noexcept;

  int residual_count() const;  // 2 * ndata
  // r as CycleEvaluator::residuals, J as above. Returns false when the residuals could not
  // be formed (r, J unspecified); `jacobian_valid` tells whether J could (false: the
  // sensitivities failed somewhere, r is still right).
  bool residuals_and_jacobian(const double* x, double* r, double* jacobian, bool& jacobian_valid);
  long simulations() const;  // augmented cycles simulated so far
  // Residual evaluations of the sensitivities so far (beside those of the states).
  long sensitivity_evaluations() const;
  // As CycleEvaluator::continue_past_step_limit; the residuals are then those of an evaluator
  // that continues so.
  void continue_past_step_limit(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cellfit::estimation
