// One cycle of the cell for code that calls the library: the voltages a measurement of it
// would record and where each step ended, simulated in memory (no file is touched), bit for
// bit the cycle the fit and the program simulate with the same inputs.
#pragma once

#include <array>
#include <vector>

#include "cellfit/fit.hpp"

namespace cellfit {

// The conditions of the cycle, as "Experimental conditions.txt" gives them for a measurement
// of `records` records.
struct CycleConditions {
  double current = 0.0;             // A, charge current; the discharge runs at -current
  double charge_interval = 0.0;     // s, output interval of charge and hold
  double discharge_interval = 0.0;  // s, output interval of discharge
  int records = 200;                // NDATA: the records of each step, at least 1
  int outputs = 0;                  // NOUT: integrator calls per step, 1..records; 0: records
  IntegratorTolerances tolerances;
};

// One step of the cycle: every output it stored.
struct SimulatedStep {
  std::vector<double> times;   // s since the step began, one per output
  std::vector<double> states;  // y1..y7 of each output, seven per output, output after output
  // The code of the step's last integrator call: 5 it ended at its end condition (1.7 V, then
  // 0.3 mA, then 0.8 V), 3 it reached its last output before, negative it failed there; 0 it
  // did not run, because the step before failed with a state no hand-over carries.
  int idid = 0;
};

struct Simulation {
  SimulatedStep charge;
  SimulatedStep hold;
  SimulatedStep discharge;
  // Record i (0-based, `records` of each) as the fit compares it with a measurement: the
  // voltage of output i of the charge and of the discharge; a record beyond a step's last
  // output has that output's voltage; NaN where the step stored nothing.
  std::vector<double> charge_records;
  std::vector<double> discharge_records;
  // When charge, hold and discharge ended: the time of each one's last output, s since it
  // began; 0 for a step without outputs.
  std::array<double, 3> step_ends = {};
};

// Simulates one cycle at the parameters x (x1 = -ln k_a, x2 = -ln k_c, x3 = E0 / V,
// x4 = -ln D, x5 = R / ohm) under `conditions`, quietly: a failing step prints nothing, its
// code is in its idid. Throws std::invalid_argument with the message cellfit prints for
// conditions no cycle can be simulated with: a current of 0 or not finite, an output
// interval not finite or not positive, fewer than 1 record, NOUT outside 1..records, and
// tolerances negative, not finite or both 0, or a relative tolerance of 1 or more.
Simulation simulate(const Vector5& x, const CycleConditions& conditions);

}  // namespace cellfit
