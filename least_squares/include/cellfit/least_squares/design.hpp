// Which experiment to run next: a local, linearised design of experiments at an estimate.
#pragma once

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
  Precision present;  // of the present experiments alone
  int worst = 0;      // the parameter with the largest relative standard error now
  int best = -1;      // the candidate whose joint fit has the smallest standard error of it
  std::vector<DesignCandidate> candidates;
};

// The relative standard error of parameter j at x: for the logarithmic variables x1, x2, x4
// the standard error itself (that of the physical value, to first order), for x3 and x5 the
// standard error over |x_j|.
double relative_error(const Point& x, int j, double standard_error);

// At `estimate`, the precision of the present experiments and, for every candidate current,
// the precision a joint fit including such an experiment would have. Local and linearised:
// J is the central-difference Jacobian of the residual vector at the estimate (steps of 1e-3
// of each bound interval, 1e-4 where the interval is 0, as for the fit's statistics), s^2 the
// residual variance of the present fit (sum of squares / (residuals - 5)), taken as the noise
// of the new experiment too, and the covariance s^2 (J'J)^-1 with the candidate's rows stacked
// under the present ones. Rows that are NaN in any evaluation are left out. Precondition:
// no current is 0 or non-finite.
Design design_experiments(const Problem& problem, const Point& estimate,
                          const std::vector<double>& currents);

}  // namespace cellfit::least_squares
