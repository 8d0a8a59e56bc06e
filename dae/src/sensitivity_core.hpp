// The integrator's side of the forward sensitivities: their start after the consistent initial
// values, their step after every accepted step of the states, and their value at an output
// time. Nothing here changes the states' work arrays or counters, and nothing allocates.
#pragma once

#include "cellfit/dae/sensitivities.hpp"
#include "integrator_core.hpp"

namespace cellfit::dae::detail {

// The caller's tolerances, for the error weights of the sensitivities.
struct Tolerances {
  const double* rtol;
  const double* atol;
  int vector;  // INFO(2)
};

struct SensitivityCore {
  // At the initial time t, with y, yprime consistent and the weights of y in work.weights:
  // the algebraic components of s_j and s_j' from the sensitivity equations, and the first two
  // columns of each difference array (s_j and h s_j').
  static void start(ForwardSensitivities& fs, double t, double* y, double* yprime, double h,
                    const ResidualCallback& callback, const CoreWork& work);

  // After an accepted step to tcur (y, yprime the converged solution there, the step's order,
  // coefficients and iteration matrix still in the work arrays): s_j at tcur from the BDF
  // formula, and the difference arrays updated as the states' are.
  static void step(ForwardSensitivities& fs, double tcur, double* y, double* yprime,
                   const ResidualCallback& callback, const Tolerances& tolerances,
                   const CoreWork& work);

  // s_j and s_j' at t from the interpolating polynomials of the last step (tcur its end).
  static void output(ForwardSensitivities& fs, double tcur, double t, const CoreWork& work);
};

}  // namespace cellfit::dae::detail
