// The cycle as a cycler ran it: the measured limits of its three steps and rests at zero
// current between them, simulated in memory beside the specified cycle.
//
// What can be simulated of a rest is limited by the model. At zero current only its
// crossover terms act, and they drain a species even where it is already scarce (their
// terms are linear in the other species), until its amount reaches zero and the voltage
// leaves the logarithm's domain:
// - before the charge, from the fixed initial state (y1 = y4 = 0.001), in about 10 s; the
//   measured voltage of such a rest (0.9 V and steady) says nothing about the parameters
//   either. The charge always starts from the fixed initial state, so this rest is not
//   simulated, and its records are not compared;
// - between the hold and the discharge the cell is charged and nothing is scarce: the rest is
//   simulated for its whole duration (measured: 20000 s at the example's parameters);
// - after the discharge the charged members are nearly used up. How long the model lasts
//   depends on the parameters and the current: at the example's parameters 1870 s after a
//   discharge at 0.02 A to 0.8 V, but over the bundled bounds it leaves its range within
//   300 s at one point in five (0.02 A) to one in two (0.005 A), some at once. So the rest is
//   simulated up to kRestAfterDischargeLimit only, its later records are not compared, and
//   where the model leaves its range before, the rest's remaining records are compared with
//   the last voltage it reached, as a record beyond any step's end is; the cycle does not
//   fail for it, so that such a rest never fails a fit.
#pragma once

#include <memory>
#include <vector>

#include "cellfit/cellmodel.hpp"

namespace cellfit::cellmodel {

// How long a rest after the discharge is simulated, s: the first relaxation, where the
// voltage moves most, while the model lasts at parameters near a fit of a discharge to 0.8 V.
inline constexpr double kRestAfterDischargeLimit = 300.0;

// A rest at zero current, as measured.
struct Rest {
  double duration = 0.0;         // s; 0: no rest
  std::vector<double> times;     // of its records, s since the rest began, increasing
  std::vector<double> voltages;  // measured voltage of each record, V
};

// The cycle as the cycler ran it. The defaults are the specified cycle.
struct Protocol {
  double charge_end_voltage = 1.7;     // V: the charge ends here and the hold holds it
  double hold_end_current = 3.0e-4;    // A: the hold ends when its current has fallen to it
  double discharge_end_voltage = 0.8;  // V
  Rest before_charge;
  Rest before_discharge;  // between the end of the hold and the discharge
  Rest after_discharge;
  // s: the records of the rest after the discharge up to this time are simulated. A fit
  // compares those up to kRestAfterDischargeLimit; a simulation that shows the whole rest, as
  // far as the model lasts, raises it.
  double rest_after_discharge_limit = kRestAfterDischargeLimit;
};

// The steps of a protocol cycle as an observer and a failure report number them: 1, 2 and 3
// as in the specified cycle, the rests after them.
inline constexpr int kRestBeforeDischargeStep = 4;
inline constexpr int kRestAfterDischargeStep = 5;
inline constexpr int kProtocolStepCount = 5;

// "charge", "voltage hold", "discharge", "rest before the discharge", "rest after the
// discharge" for steps 1..5.
const char* protocol_step_name(int step);

// The records of each rest that a protocol cycle simulates and compares: none of the rest
// before the charge, all of the one before the discharge, those of the rest after the
// discharge up to protocol.rest_after_discharge_limit.
struct RestRecords {
  int before_discharge = 0;
  int after_discharge = 0;
  int total() const { return before_discharge + after_discharge; }
};
RestRecords simulated_rest_records(const Protocol& protocol);

// Where a protocol cycle stores its states: 7 x n column-major arrays, the k-th output of a
// step in column k. charge, hold and discharge have ndata columns, the rests the counts of
// simulated_rest_records (null when 0).
struct ProtocolOutputs {
  double* charge = nullptr;
  double* hold = nullptr;
  double* discharge = nullptr;
  double* rest_before_discharge = nullptr;
  double* rest_after_discharge = nullptr;
};

// What each step of a protocol cycle did.
struct ProtocolOutcome {
  int outputs[kProtocolStepCount] = {};  // columns stored by step s + 1
  int idid[kProtocolStepCount] = {};     // the last integrator code of step s + 1 (0: not run)
  int failed_step = 0;                   // the first step that failed, 0 when none did
  bool left_range = false;  // the rest after the discharge gave up before its last record
};

class ProtocolWorkspace;

// Simulates the cycle of `protocol` for the parameter vector x (nb = 5 values) in memory:
// the charge at conditions.current from the fixed initial state up to charge_end_voltage,
// the hold at charge_end_voltage until its current has fallen to hold_end_current, the rest
// before the discharge (I = 0) for its duration, the discharge at -conditions.current down
// to discharge_end_voltage, the rest after the discharge up to its last simulated record.
// Charge, hold and discharge store their outputs at the repeated sums of their output
// intervals (at most conditions.nout each) as the specified cycle does; a rest stores one at
// each record time. The end values are compared in single precision, as the specified
// cycle's constants are, and the state is handed from step to step exactly as the transfer
// files round it, so that with the specified limits and no rests the charge, hold and
// discharge outputs are bit for bit those of simulate_cycle_in_memory.
//
// `observer` sees every step's states as in simulate_cycle, the rests as steps 4 and 5; a rest
// that runs on past its last record to its duration reports that end as output count + 1
// (not stored).
// A step that fails (an integrator code <= 0; a rest may resume after 500 steps) fails the
// cycle: the later steps are not run. The rest after the discharge is the exception: where it
// gives up, its outputs end with the last state the integrator reached before (left_range). A
// failing step prints its code on the console unless the workspace's messages are off. A state that
// the hand-over cannot carry throws textio::FatalInputError, as in simulate_cycle_in_memory. Throws
// std::invalid_argument for equation counts other than 6 and 1 or NOUT > ndata. Allocates nothing
// once `workspace` is constructed (apart from those reports).
ProtocolOutcome simulate_protocol_cycle(const IntegratorSettings& settings,
                                        const ExperimentConditions& conditions,
                                        const Protocol& protocol, ProtocolWorkspace& workspace,
                                        int nb, const double* x, const ProtocolOutputs& outputs,
                                        int ndata, const CycleObserver& observer = {});

// What a protocol cycle works in: the integrator's arrays and context, and the hand-overs
// between its steps. Owned by the caller and reused; one workspace serves one simulation at a
// time, and workspaces share nothing mutable.
class ProtocolWorkspace {
 public:
  ProtocolWorkspace();
  ~ProtocolWorkspace();
  ProtocolWorkspace(ProtocolWorkspace&&) noexcept;
  ProtocolWorkspace& operator=(ProtocolWorkspace&&) noexcept;

  // Whether the integrator's messages and the code of a failed step go to the console (on by
  // default).
  void set_console_messages(bool on);

  // Whether a call of charge, hold or discharge that spent its 500 steps before its output
  // time is continued, at most kContinuedCallsPerStep times a step (off by default); a rest
  // resumes in any case.
  void continue_past_step_limit(bool on);

  struct Impl;

 private:
  friend ProtocolOutcome simulate_protocol_cycle(const IntegratorSettings&,
                                                 const ExperimentConditions&, const Protocol&,
                                                 ProtocolWorkspace&, int, const double*,
                                                 const ProtocolOutputs&, int, const CycleObserver&);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cellfit::cellmodel
