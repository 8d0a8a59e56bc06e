// The in-memory cycle with the derivatives of its voltages with respect to the five
// parameters, from one simulation with forward sensitivities (cellfit/dae/sensitivities.hpp).
//
// What the derivative of a stored voltage is: the total derivative of the value stored in
// that column. At an output time it is s7 = dY(7)/dx there. At a root (the step's last
// column, IDID = 5) the stored voltage is the one at the root's time T*, which moves with x:
// its derivative is s7(T*) + Y7'(T*) dT*/dx with dT*/dx = -(g_Y s + g_x) / (g_t + g_Y Y').
// Records past a step's end are compared with that last voltage, so their derivative is the
// same. For the charge and the discharge, whose roots are Y(7) = constant, this total
// derivative is 0 up to rounding: a record past the end stays at the end voltage whatever x.
// The state the next step starts from carries the same root-time term:
// S = s(T*) + Y'(T*) dT*/dx, which enters the next step's initial sensitivities.
// The hand-over's rounding of the state (to the transfer text) is not differentiated.
#pragma once

#include <memory>

#include "cellfit/cellmodel.hpp"

namespace cellfit::cellmodel {

// The partial derivatives of residual_step1, residual_step2 and residual_step3 with respect to
// Y, Y' and x1..x5 (the dae::ResidualDerivatives contract: GY and GYP 7 x 7, GP 7 x 5,
// column-major), by hand from the equations. Same inputs as the residuals.
void derivatives_step1(const double& T, const double* Y, const double* YPRIME, double* GY,
                       double* GYP, double* GP, double* RDATA, int* IDATA, void* XDATA);
void derivatives_step2(const double& T, const double* Y, const double* YPRIME, double* GY,
                       double* GYP, double* GP, double* RDATA, int* IDATA, void* XDATA);
void derivatives_step3(const double& T, const double* Y, const double* YPRIME, double* GY,
                       double* GYP, double* GP, double* RDATA, int* IDATA, void* XDATA);

// Everything a cycle with sensitivities works in: the integrator's arrays, the two in-memory
// hand-overs and the sensitivities' own arrays. Allocates at construction only; one workspace
// per thread.
class SensitivityCycleWorkspace {
 public:
  SensitivityCycleWorkspace();
  ~SensitivityCycleWorkspace();
  SensitivityCycleWorkspace(SensitivityCycleWorkspace&&) noexcept;
  SensitivityCycleWorkspace& operator=(SensitivityCycleWorkspace&&) noexcept;

  // Residual evaluations the sensitivities have cost so far (beside the states'); a call of
  // the derivatives counts as one.
  long sensitivity_evaluations() const;

  // Whether the sensitivity steps use the residuals' derivatives (derivatives_step1..3, the
  // default: one exact solve per parameter and step) or directional differences of the
  // residuals (two evaluations per parameter and corrector iteration, for residuals without
  // derivatives; the two agree to about 1e-6 of a column).
  void set_residual_derivatives(bool on);

  // As CycleWorkspace::continue_past_step_limit; the outputs are then those of
  // simulate_cycle_in_memory in a workspace that continues so.
  void continue_past_step_limit(bool on);

  struct Impl;

 private:
  friend CycleOutcome simulate_cycle_with_sensitivities(const IntegratorSettings&,
                                                        const ExperimentConditions&,
                                                        SensitivityCycleWorkspace&, int,
                                                        const double*, int&, double*, double*,
                                                        double*, int, double*, double*, bool&);
  std::unique_ptr<Impl> impl_;
};

// simulate_cycle_in_memory, console off, with the same outputs bit for bit, and in addition
// dv1 and dv3 (5 x ndata, column-major: dv[5 k + j] = d(voltage stored in column k)/dx_j) for
// the stored columns of the charge and the discharge; later columns are not touched.
// `valid` is false when a sensitivity could not be computed (a failed step, a residual
// refused during a sensitivity step, an iteration that did not converge): the outputs are
// still those of the plain cycle, the derivatives unspecified. Throws as
// simulate_cycle_in_memory does.
CycleOutcome simulate_cycle_with_sensitivities(const IntegratorSettings& settings,
                                               const ExperimentConditions& conditions,
                                               SensitivityCycleWorkspace& workspace, int nb,
                                               const double* x, int& idid, double* step1,
                                               double* step2, double* step3, int ndata, double* dv1,
                                               double* dv3, bool& valid);

}  // namespace cellfit::cellmodel
