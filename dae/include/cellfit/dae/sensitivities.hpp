// Forward sensitivities of an integration: s_j = dY/dp_j for parameters p_j = RDATA(j),
// j = 1..NP, integrated beside the states by the staggered direct method.
//
// Differentiating G(t, Y, Y', p) = 0 along a solution gives the linear sensitivity equations
//   G_Y s_j + G_Y' s_j' + G_p_j = 0.
// After every accepted step the integrator solves them for that step's BDF formula
// s_j' = cj (s_j - s_j,pred) + s_j',pred with the step's iteration matrix G_Y + cj G_Y' (the
// same matrix the states' corrector used; when it was formed at an earlier step, the iteration
// is damped as the states' is and repeated until it has converged). The states are never
// changed by it: an integration with sensitivities returns bit for bit the states, IDID and
// counters of the same integration without them. The error test and the step sizes are those
// of the states alone.
//
// The products G_Y s + G_Y' s' + G_p_j are directional central differences of the residual
// function: (G(Y + e s, Y' + e s', p + e unit_j) - G(Y - e s, Y' - e s', p - e unit_j)) / 2e,
// with e chosen so that no component moves by more than u^(1/3) of its scale (max(|Y(i)|,
// |h Y'(i)|, its error weight); max(|p_j|, typical_j) for the parameter). Truncation (e^2)
// and rounding (u / e) then each leave about u^(2/3) = 4e-11 of the terms of G, far below
// 1e-6 of the derivative even where its terms are a hundred times smaller than G's. (A forward
// difference, half the evaluations, leaves sqrt(u) = 1.5e-8 of the terms: 1e-6 of the
// resistance's derivative, whose term x5 I is 70 times smaller than the volts of the
// voltage equation.) Each corrector iteration of a parameter costs two evaluations.
//
// Consistent initial sensitivities: on the first call the caller gives the differential
// components of s_j at T (set_initial); the algebraic components and s_j' of the differential
// ones follow from the sensitivity equations at T (a matrix of G_Y' and G_Y columns as in the
// consistent-initial-value computation, formed by differences once per integration).
//
// Use: construct once (it allocates here only), set `DaeContext::sensitivities` to it, call
// set_initial before the first dae_integrate of an integration, and read value() and
// derivative() after each return with IDID = 3 or 5: s_j and s_j' at the returned T. At a root
// the total derivative of the end state also needs the root's time: root_time_sensitivity.
// Nothing of this allocates after the construction.
#pragma once

#include <vector>

#include "cellfit/dae.hpp"

namespace cellfit::dae {

namespace detail {
struct SensitivityCore;
}

// The partial derivatives of the residual function at (T, Y, YPRIME) with respect to Y, Y' and
// the parameters RDATA(1..NP): GY(i + NEQ k) = dG_i/dY_k, GYP(i + NEQ k) = dG_i/dY'_k (NEQ x NEQ,
// column-major), GP(i + NEQ j) = dG_i/dp_j (NEQ x NP). Every entry is written.
using ResidualDerivatives = void (*)(const double& T, const double* Y, const double* YPRIME,
                                     double* GY, double* GYP, double* GP, double* RDATA, int* IDATA,
                                     void* XDATA);

class ForwardSensitivities {
 public:
  // NEQ equations, NP parameters RDATA(1..NP), up to NRT root functions for
  // root_time_sensitivity, difference arrays for orders up to max_order (IWORK(3) of the
  // integration, 5 by default).
  ForwardSensitivities(int neq, int np, int nrt = 1, int max_order = 5);

  int equation_count() const { return neq_; }
  int parameter_count() const { return np_; }

  // The size under which a parameter counts as small for its difference increment (1 by
  // default); j = 0..NP-1.
  void set_typical_parameter(int j, double typical) {
    typical_[static_cast<unsigned>(j)] = typical;
  }

  // The derivatives of the residual function of the integrations to come, or null (the
  // default) for the directional differences. With them every step forms the exact matrix
  // G_Y + cj G_Y' at the converged point and solves the linear sensitivity equations once per
  // parameter, without iterating; the consistent initial sensitivities likewise. Set it
  // before the first call of each integration whose residual function it belongs to.
  void set_derivatives(ResidualDerivatives derivatives) { derivatives_ = derivatives; }

  // Before the first call of an integration: the sensitivities of the differential components
  // at the initial T, column j = 0..NP-1 (NEQ values; the algebraic entries are ignored).
  void set_initial(int j, const double* s);

  // After a return with IDID = 3 or 5: s_j and s_j' at the returned T (NEQ values each);
  // unspecified after any other return. Each is interpolated when it is first asked for
  // after a return, so that a caller pays only for what it reads.
  const double* value(int j) const;
  const double* derivative(int j) const;
  // s_j(i) at the returned T (i = 0..NEQ-1), bit for bit value(j)[i], without interpolating
  // the other components: a caller that records one component at most outputs reads this.
  double value_component(int j, int i) const;

  // Whether every sensitivity step since the integration began converged and gave finite
  // values; false also after a residual evaluation of a sensitivity failed (IRES < 0).
  bool valid() const { return valid_; }
  // Residual evaluations spent on sensitivities since construction (not in IWORK(12)); a
  // call of the derivatives counts as one.
  long residual_evaluations() const { return evaluations_; }
  // Corrector iterations of the sensitivity steps since construction, over all parameters.
  long iterations() const { return iterations_; }

  // The integrator's side: the start, the step and the output of the sensitivities.
  friend struct detail::SensitivityCore;
  friend bool root_time_sensitivity(RootFunction, int, double, const double*, const double*, int,
                                    int, double*, int*, void*, ForwardSensitivities&, double*);

 private:
  // r = G_Y s + G_Y' sp + G_p_j from the stored derivatives.
  void product(int j, const double* s, const double* sp, double* r) const;
  // Column j of s (or s') at the output time into out_value_ (out_derivative_).
  void interpolate_column(int j, bool derivative) const;

  int neq_;
  int np_;
  int kc_;                          // difference columns per parameter
  std::vector<double> value_;       // NEQ x NP: s at the end of the last step
  std::vector<double> derivative_;  // NEQ x NP: s' at the start, in a step its prediction
  std::vector<double> diff_;  // KC columns of NEQ x NP: the difference array of every parameter
  // The output: the weights of the difference columns at the returned T (KC each, order
  // out_order_), and s, s' there as far as they have been interpolated (out_ready_: column j
  // of s, NP + j of s').
  std::vector<double> out_pc_, out_dc_;
  int out_order_ = 0;
  mutable std::vector<double> out_value_, out_derivative_;  // NEQ x NP
  mutable std::vector<char> out_ready_;                     // 2 NP
  std::vector<double> typical_;                             // NP
  int nrt_;
  std::vector<double> scratch_;            // 7 NEQ + NEQ^2 + 2 NRT
  std::vector<int> pivots_;                // NEQ
  std::vector<double> pivot_reciprocals_;  // NEQ, of the exact step's matrix
  ResidualDerivatives derivatives_ = nullptr;
  std::vector<double> gy_, gyp_, gp_;  // NEQ^2, NEQ^2, NEQ x NP: the derivatives at a point
  std::vector<double> gyp_diagonal_;   // NEQ x NP: the diagonal of G_Y', once per parameter
  std::vector<double> correction_;     // NEQ x NP: s - s_predicted of the current step
  bool started_ = false;               // the first step of the integration was taken
  bool valid_ = true;
  long evaluations_ = 0;
  long iterations_ = 0;
};

// The sensitivity of the time T of a root of root function `root_index` (1..NRT) reached with
// IDID = 5: dT/dp_j = -(g_Y s_j + g_p_j) / (g_t + g_Y Y') into dtdp[0..NP-1], with the
// products by directional differences of ROOTFN (the increments chosen as for the residual).
// Y and YPRIME are the solution at T, `sensitivities` holds s_j there. The total derivative of
// a component at the root is then s_j(i) + Y'(i) dT/dp_j. Returns false (dtdp unspecified)
// when the root function does not change along the solution (g_t + g_Y Y' = 0 to rounding)
// or NRT exceeds the count the object was made for. Uses the object's scratch space only.
bool root_time_sensitivity(RootFunction ROOTFN, int NEQ, double T, const double* Y,
                           const double* YPRIME, int NRT, int root_index, double* RDATA, int* IDATA,
                           void* XDATA, ForwardSensitivities& sensitivities, double* dtdp);

}  // namespace cellfit::dae
