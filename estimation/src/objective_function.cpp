#include <cstddef>
#include <vector>

#include "cellfit/estimation.hpp"
#include "criterion.hpp"

namespace cellfit::estimation {

void objective_function(const double* x, int nb, int ndata, const MeasuredVoltages& measured,
                        double& f, CriterionContext& context) {
  const auto size = static_cast<std::size_t>(detail::kRows) * static_cast<std::size_t>(ndata);
  std::vector<double> step1(size, 0.0), step2(size, 0.0), step3(size, 0.0);
  detail::mark_unreached(step1.data(), step3.data(), ndata);
  // context.idid survives from call to call, so a simulation that makes no call leaves the
  // previous verdict.
  detail::StepCodes codes;
  context.simulation(context.settings, context.conditions, nb, x, context.idid, step1.data(),
                     step2.data(), step3.data(), ndata, codes.observer());
  f = detail::criterion(step1.data(), step3.data(), ndata, measured, codes.verdict(context.idid));
}

}  // namespace cellfit::estimation
