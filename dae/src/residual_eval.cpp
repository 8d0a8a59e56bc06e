// The single place where the integrator calls the caller's residual function.
#include "integrator_core.hpp"

namespace cellfit::dae::detail {

void residual_eval(double t, double* y, double* yprime, double cj, double* gval, int& ires,
                   const ResidualCallback& callback, const CoreWork& work) {
  callback.function(t, y, yprime, cj, gval, ires, callback.rdata, callback.idata, callback.xdata);
  // IRES = 3 is reserved for evaluations the caller does not want counted.
  if (ires != 3) ++OneBased<int>(work.iwork)[iw::residual_count];
}

}  // namespace cellfit::dae::detail
