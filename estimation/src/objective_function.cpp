#include <cstddef>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"

namespace cellfit::estimation {
namespace {

constexpr double kPenalty = 1.0e13;  // criterion of a cycle whose discharge failed
constexpr int kRows = cellfit::cellmodel::kStateSize;
constexpr int kVoltageRow = 7;

}  // namespace

void objective_function(const double* x, int nb, int ndata, const MeasuredVoltages& measured,
                        double& f) {
  // The code of the last integrator call of the last simulation; it survives from call to
  // call, so a simulation that makes no call leaves the previous verdict.
  static int idid = 0;

  // Zero-filled, which includes row 7: columns a step does not reach compare the measured
  // voltages with 0.
  const auto size = static_cast<std::size_t>(kRows) * static_cast<std::size_t>(ndata);
  std::vector<double> step1(size, 0.0), step2(size, 0.0), step3(size, 0.0);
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
  double sum = 0.0;
  for (int i = 0; i < ndata; ++i) {
    const std::size_t voltage = static_cast<std::size_t>(i) * kRows + (kVoltageRow - 1);
    const double d1 = measured.record[i][0] - step1[voltage];
    const double d3 = measured.record[i][1] - step3[voltage];
    sum = d1 * d1 + sum + d3 * d3;
  }
  f = sum / w;
}

}  // namespace cellfit::estimation
