#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"

namespace cellfit::estimation {
namespace {

constexpr double kPenalty = 1.0e13;  // criterion of a cycle whose discharge failed
constexpr int kRows = cellfit::cellmodel::kStateSize;
constexpr int kVoltageRow = 7;
constexpr double kUnreached = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void objective_function(const double* x, int nb, int ndata, const MeasuredVoltages& measured,
                        double& f) {
  // The code of the last integrator call of the last simulation; it survives from call to
  // call, so a simulation that makes no call leaves the previous verdict.
  static int idid = 0;

  // Row 7 of every column starts as NaN, the mark of a column the step never reached.
  const auto size = static_cast<std::size_t>(kRows) * static_cast<std::size_t>(ndata);
  std::vector<double> step1(size, 0.0), step2(size, 0.0), step3(size, 0.0);
  for (int i = 0; i < ndata; ++i) {
    const std::size_t voltage = static_cast<std::size_t>(i) * kRows + (kVoltageRow - 1);
    step1[voltage] = kUnreached;
    step3[voltage] = kUnreached;
  }
  cellmodel::installed_cycle_simulation()(nb, x, idid, step1.data(), step2.data(), step3.data(),
                                          ndata);

  // Only the discharge's last code counts: a failed charge or hold followed by a normal
  // discharge is not penalised.
  if (idid <= 0) {
    f = kPenalty;
    return;
  }

  // W = 2 NDATA - 5, in integers, applied once to the whole sum.
  const double w = static_cast<double>(2 * ndata - 5);
  // A record beyond the end of a step (its root came earlier, or it failed) is compared with
  // the last voltage the step reached. Comparing it with 0 instead would make the criterion
  // jump by about V^2 / W whenever a root moves from one output interval into the one before,
  // and the optimizer cannot cross such cliffs: a fit of noise-free data then stops far from
  // the truth. Holding the last voltage keeps the criterion continuous and still charges a
  // step that ends too early with the distance of the remaining records from its end voltage.
  double last1 = 0.0;
  double last3 = 0.0;
  double sum = 0.0;
  for (int i = 0; i < ndata; ++i) {
    const std::size_t voltage = static_cast<std::size_t>(i) * kRows + (kVoltageRow - 1);
    if (!std::isnan(step1[voltage])) last1 = step1[voltage];
    if (!std::isnan(step3[voltage])) last3 = step3[voltage];
    const double d1 = measured.record[i][0] - last1;
    const double d3 = measured.record[i][1] - last3;
    sum = d1 * d1 + sum + d3 * d3;
  }
  f = sum / w;
}

}  // namespace cellfit::estimation
