#include <cmath>

#include "cellfit/estimation.hpp"

namespace cellfit::estimation {
namespace {

constexpr double kRelativeStep = 1.0e-4;  // of the width of each bound interval

}  // namespace

void numerical_gradient(double* x, const double* lower, const double* upper, const double& f,
                        int nb, int ndata, const MeasuredVoltages& measured, double* gradient,
                        CriterionContext& context) {
  for (int i = 0; i < nb; ++i) gradient[i] = 0.0;
  for (int i = 0; i < nb; ++i) {
    const double h = (upper[i] - lower[i]) * kRelativeStep;
    // A parameter fixed by equal bounds (h = 0) has no direction to differentiate in; an
    // unbounded or NaN interval gives no usable step and would leave x(i) not restorable.
    if (h == 0.0 || !std::isfinite(h)) continue;
    x[i] = x[i] + h;
    // A NaN criterion has no meaningful difference quotient: its gradient stays zero and
    // costs no simulation.
    if (!std::isnan(f)) {
      double fi = 0.0;
      objective_function(x, nb, ndata, measured, fi, context);
      gradient[i] = (fi - f) / h;
    }
    // Restored by subtracting the same step, not from a copy: (x + h) - h may differ from x
    // in the last bit, and the run continues from that value.
    x[i] = x[i] - h;
  }
}

}  // namespace cellfit::estimation
