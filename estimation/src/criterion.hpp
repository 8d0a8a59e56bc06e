// The comparison of a simulated cycle with the measurement, shared by the criterion of the
// driver and the cycle evaluator so that both compute it with the same operations.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"

namespace cellfit::estimation::detail {

inline constexpr double kPenalty = 1.0e13;  // criterion of a cycle whose discharge failed
inline constexpr int kRows = cellmodel::kStateSize;
inline constexpr int kVoltageRow = 7;

inline std::size_t voltage_index(int column) {
  return static_cast<std::size_t>(column) * kRows + (kVoltageRow - 1);
}

// Row 7 of every column of the charge and discharge outputs becomes NaN, the mark of a column
// the step never reached.
inline void mark_unreached(double* step1, double* step3, int ndata) {
  constexpr double unreached = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < ndata; ++i) {
    step1[voltage_index(i)] = unreached;
    step3[voltage_index(i)] = unreached;
  }
}

// Calls difference(i, d1, d3) for the records i = 0 .. ndata-1 in order, with d1 and d3 the
// measured minus the simulated voltage of charge and discharge. A record beyond the end of a
// step (its root came earlier, or it failed) is compared with the last voltage the step
// reached, 0 before the first. Comparing it with 0 instead would make the criterion jump by
// about V^2 / W whenever a root moves from one output interval into the one before, and the
// optimizer cannot cross such cliffs: a fit of noise-free data then stops far from the truth.
// Holding the last voltage keeps the criterion continuous and still charges a step that ends
// too early with the distance of the remaining records from its end voltage.
template <class Difference>
void for_each_difference(const double* step1, const double* step3, int ndata,
                         const MeasuredVoltages& measured, Difference difference) {
  double last1 = 0.0;
  double last3 = 0.0;
  for (int i = 0; i < ndata; ++i) {
    if (!std::isnan(step1[voltage_index(i)])) last1 = step1[voltage_index(i)];
    if (!std::isnan(step3[voltage_index(i)])) last3 = step3[voltage_index(i)];
    difference(i, measured.record[i][0] - last1, measured.record[i][1] - last3);
  }
}

// The code of the last integrator call of each step, as a cycle observer sees them. A step
// that failed leaves the next one to start from a state it never reached properly: a charge
// or hold that failed and a discharge that then ran to its end would otherwise compare
// voltages of a cycle that did not happen, and the fit would take them for information (a
// Jacobian across such a point makes the resistance look determined to 1e-4 ohm).
struct StepCodes {
  int last[3] = {1, 1, 1};

  cellmodel::CycleObserver observer() { return {record, this}; }
  // The code the criterion judges the cycle by: the first failed step's, else `idid` (the
  // last call of the discharge).
  int verdict(int idid) const {
    for (int code : last) {
      if (code <= 0) return code;
    }
    return idid;
  }

 private:
  static void record(void* context, int step, int k, double, const double*, int idid) {
    if (k >= 1 && step >= 1 && step <= 3) static_cast<StepCodes*>(context)->last[step - 1] = idid;
  }
};

// The criterion of the outputs of a simulation judged by the code idid: the penalty when it
// is a failure, else the sum of squares divided by W = 2 NDATA - 5 (in integers) once at the
// end.
inline double criterion(const double* step1, const double* step3, int ndata,
                        const MeasuredVoltages& measured, int idid) {
  if (idid <= 0) return kPenalty;
  const double w = static_cast<double>(2 * ndata - 5);
  double sum = 0.0;
  for_each_difference(step1, step3, ndata, measured,
                      [&sum](int, double d1, double d3) { sum = d1 * d1 + sum + d3 * d3; });
  return sum / w;
}

}  // namespace cellfit::estimation::detail
