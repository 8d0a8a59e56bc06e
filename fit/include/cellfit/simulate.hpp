// One cycle of the cell for code that calls the library: the voltages a measurement of it
// would record and where each step ended, simulated in memory (no file is touched), bit for
// bit the cycle the fit simulates with the same inputs: the specified cycle, or with a
// protocol the cycle as the cycler ran it. As in the fit, an integrator call that spent its
// 500 steps before its output time is continued (at most cellmodel::kContinuedCallsPerStep times
// per step); the program's specified run ends the step there instead, and only there do the
// two cycles differ.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "cellfit/fit.hpp"

namespace cellfit {

// The unknowns of the cycle's equations, y1..y7, stored for each output.
inline constexpr int kStates = 7;

// The conditions of the cycle, as "Experimental conditions.txt" gives them for a measurement
// of `records` records, and the protocol the cycler ran, as "Protocol.txt" gives it.
struct CycleConditions {
  double current = 0.0;             // A, charge current; the discharge runs at -current
  double charge_interval = 0.0;     // s, output interval of charge and hold
  double discharge_interval = 0.0;  // s, output interval of discharge
  int records = 200;                // NDATA: the records of each step, at least 1
  int outputs = 0;                  // NOUT: integrator calls per step, 1..records; 0: records
  IntegratorTolerances tolerances;
  // The cycle as measured (its limits and rests), simulated as a fit of an experiment with
  // this protocol simulates it; none: the specified cycle.
  std::optional<Protocol> protocol;
};

// The conditions of an experiment's cycle: its current, output intervals, record count, NOUT
// and protocol.
CycleConditions conditions_of(const Experiment& experiment,
                              const IntegratorTolerances& tolerances = {});

// One step of the cycle: every output it stored.
struct SimulatedStep {
  std::vector<double> times;   // s since the step began, one per output
  std::vector<double> states;  // y1..y7 of each output, kStates per output, output after output
  // The code of the step's last integrator call: 5 it ended at its end condition (1.7 V, then
  // 0.3 mA, then 0.8 V, or a protocol's limits), 3 it reached its last output before,
  // negative it failed there; 0 it did not run, because the step before failed with a state
  // no hand-over carries, or, with a protocol, because a step before it failed.
  int idid = 0;
};

// The records of one step as the fit compares them with a measurement: the time each was
// measured at, s since the step began, and the simulated voltage it is compared with.
struct SimulatedRecords {
  std::vector<double> times;
  std::vector<double> voltages;
};

struct Simulation {
  SimulatedStep charge;
  SimulatedStep hold;
  SimulatedStep discharge;
  // A protocol's rests at zero current, an output at each of their record times: the rest
  // before the discharge at all of them and at its end where that comes later (the state the
  // discharge starts from), the one after the discharge at all of them as far as the model
  // lasts (a fit compares those up to cellmodel::kRestAfterDischargeLimit, 300 s).
  // The rest before the charge is not simulated: the charge starts from the model's fixed
  // initial state. Empty without a protocol or without the rest.
  SimulatedStep rest_before_discharge;
  SimulatedStep rest_after_discharge;
  // With a protocol: the first of the steps 1 to 4 that failed (charge, hold, discharge, the
  // rest before the discharge), where the fit's cycle fails too; 0 when none did. The rest
  // after the discharge fails no cycle: where the model gives out, its records hold the last
  // voltage it reached.
  int failed_step = 0;
  // Record i (0-based, `records` of each) as the fit compares it with a measurement: the
  // voltage of output i of the charge and of the discharge; a record beyond a step's last
  // output has that output's voltage; NaN where the step stored nothing.
  std::vector<double> charge_records;
  std::vector<double> discharge_records;
  // The measurement times of those records: i + 1 output intervals, summed as the cycle sums
  // its output times.
  std::vector<double> charge_times;
  std::vector<double> discharge_times;
  // The records of a protocol's rests that the fit compares, at the protocol's record times:
  // every one of the rest before the discharge, those of the rest after it up to
  // kRestAfterDischargeLimit, the last voltage reached (the discharge's, where the rest reached
  // none) beyond where the model gave out; NaN where a failed step left nothing. Empty
  // without a protocol.
  SimulatedRecords rest_before_discharge_records;
  SimulatedRecords rest_after_discharge_records;
  // When charge, hold and discharge ended: the time of each one's last output, s since it
  // began; 0 for a step without outputs.
  std::array<double, 3> step_ends = {};

  // Every simulated value the fit compares, in the order of its residual vector: the charge
  // records, the discharge records, then the rests' (before, after the discharge). The fit's
  // residual i is the measured value minus element i, bit for bit.
  std::vector<double> compared() const;
};

// Simulates one cycle at the parameters x (x1 = -ln k_a, x2 = -ln k_c, x3 = E0 / V,
// x4 = -ln D, x5 = R / ohm) under `conditions`, quietly: a failing step prints nothing, its
// code is in its idid. Throws std::invalid_argument with the message cellfit prints for
// conditions no cycle can be simulated with: a current of 0 or not finite, an output
// interval not finite or not positive, fewer than 1 record, NOUT outside 1..records,
// tolerances negative, not finite or both 0, or a relative tolerance of 1 or more, and a
// protocol that "Protocol.txt" could not hold (a limit or a rest out of its range).
Simulation simulate(const Vector5& x, const CycleConditions& conditions);

// Reads a protocol in the layout of "Protocol.txt" from `file`, checked as a fit's reading
// checks it. Throws std::invalid_argument with the report cellfit prints after "Fatal input
// error: " (a file that is missing or cannot be read, a line or a value it refuses, naming the
// file and the line).
Protocol read_protocol(const std::filesystem::path& file);

}  // namespace cellfit
