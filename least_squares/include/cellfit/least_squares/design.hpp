// Which experiment to run next: a local, linearised design of experiments at an estimate.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "cellfit/least_squares/start_design.hpp"

namespace cellfit::least_squares {

// What the Gauss-Newton covariance s^2 (J'J)^-1 says of a set of experiments.
struct Precision {
  bool singular = false;  // J'J could not be inverted; the fields below are NaN
  double standard_error[kParameterCount] = {};
  double largest_correlation = 0.0;  // of largest magnitude over the pairs a < b
  int pair[2] = {0, 1};              // the parameters of that pair
};

// One candidate experiment: a cycle at `current` with the record count, output count and
// output intervals of the problem's first experiment, the intervals scaled by
// |I_first / current| (the durations of charge and discharge go about as 1 / I).
struct DesignCandidate {
  double current = 0.0;
  double charge_interval = 0.0;     // s
  double discharge_interval = 0.0;  // s
  bool simulated = false;           // its cycle could be simulated at the estimate
  std::string reason;               // why it cannot be run, when not simulated
  Precision joint;                  // of the present experiments and this one; NaN if not simulated
};

struct Design {
  Precision present;  // of the present experiments alone: the fit's statistics
  int worst = 0;      // the parameter with the largest relative standard error now
  int best = -1;      // the candidate whose joint fit has the smallest standard error of it
  std::vector<DesignCandidate> candidates;
};

// The relative standard error of parameter j at x: for the logarithmic variables x1, x2, x4
// the standard error itself (that of the physical value, to first order), for x3 and x5 the
// standard error over |x_j|.
double relative_error(const Point& x, int j, double standard_error);

// At `estimate`, for every candidate current, the precision a joint fit including such an
// experiment would have, beside `present`, the precision of the present experiments as the
// fit's own statistics give it (copied into Design::present: the design does not compute it a
// second way). Local and linearised: J is the forward-difference Jacobian the fit's statistics
// take (gauss_newton_at), `variance` the residual variance s^2 of the present fit, taken as
// the noise of the new experiment too, and the covariance s^2 (J'J)^-1 with the candidate's
// rows stacked under the present ones, over the free parameters: those fixed by their bounds
// or marked in `held` (on a bound, as the fit's statistics hold them) get NaN. A candidate
// whose cycle, or a present one whose Jacobian, fails at the estimate gets no prediction.
// Precondition: no current is 0 or non-finite.
Design design_experiments(const Problem& problem, const Point& estimate,
                          const std::vector<double>& currents, const Precision& present,
                          double variance, const std::array<bool, kParameterCount>& held = {});

}  // namespace cellfit::least_squares
