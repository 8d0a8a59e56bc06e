// Gauss-Newton standard errors and correlations at an estimate, from a Jacobian of the
// residual vector, and the forward-difference Jacobian the fit itself uses.
#pragma once

#include <string>
#include <vector>

#include "cellfit/estimation.hpp"
#include "cellfit/least_squares/start_design.hpp"

namespace cellfit::least_squares {

struct GaussNewton {
  bool available = false;          // false: see reason; the statistics are NaN
  std::string unavailable_reason;  // empty when available
  // Covariance s^2 (J'J)^-1 over the free parameters, s^2 = sum of squares / (rows - 5); a
  // fixed parameter (its column left out) has NaN standard error and correlations.
  estimation::FitStatistics statistics;
};

// From the residuals r[0..rows-1] and the row-major rows x 5 Jacobian J of any origin (finite
// differences, sensitivities). Columns with free[j] false are left out. Unavailable when an
// element is not finite or J'J of the free columns cannot be inverted.
GaussNewton gauss_newton(const double* r, const double* J, int rows, const bool* free);

// The residuals at x and the forward-difference Jacobian with steps relative_step times each
// bound width, pointing into the box at a bound, as the fit's own solver takes them; fixed
// parameters get a zero column. A step of 1e-6 of the width is too short to carry the end of
// a step across an output time except where the point already sits on such an edge. False
// when a cycle failed at x or at a moved point (r and J are then unspecified).
bool forward_jacobian(const Problem& problem, const Point& x, double relative_step,
                      std::vector<double>& r, std::vector<double>& J);

// Both together at x; never from a failed simulation: if one fails, the statistics are
// unavailable and the reason says so.
GaussNewton gauss_newton_at(const Problem& problem, const Point& x, double relative_step = 1.0e-6);

}  // namespace cellfit::least_squares
