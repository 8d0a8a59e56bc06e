// One step of a protocol cycle: a step of the specified cycle with the measured end value,
// or a rest at zero current.
#pragma once

#include "cellfit/cellmodel.hpp"
#include "cycle_work.hpp"
#include "memory_transfer.hpp"

namespace cellfit::cellmodel::detail {

enum class ProtocolStepKind { charge, hold, discharge, rest };

// What the equations of a protocol step take from outside the state, as XDATA. `model` comes
// first, so that the residuals of the specified steps read the object as their ModelData.
struct ProtocolStepData {
  ModelData model;            // the applied current; 0 at rest
  double hold_voltage = 0.0;  // V, the voltage the hold holds
  double end_value = 0.0;     // the root's threshold: y7 at the step's end (V, or A in the hold)
};

struct ProtocolStep {
  int number = 0;  // as the observer sees it (1..5)
  ProtocolStepKind kind = ProtocolStepKind::charge;
  ProtocolStepData data;
  // The output times: k * interval (repeated sums) for k = 1..count, or, for a rest,
  // times[0..count-1]; a rest then runs on to end_time, unless that is its last output.
  double interval = 0.0;
  const double* times = nullptr;
  int count = 0;
  double end_time = 0.0;
};

// Runs `step` with the integrator set up afresh in `work` (counts checked by the caller):
// one integrator call per output time, the state after the k-th stored in column k of
// `outputs` (7 x count, column-major; null when count is 0), then handed to `write_to` (when
// not null) with the seventh item of its step. Starts from the fixed initial state when
// `read_from` is null, else from the state it holds. Ends at a root, at the last output time
// or at a failure (idid <= 0, its code printed on the console when work.print_failures). A
// rest resumes after IDID = -1 (500 steps before the output time): a long rest between
// sparse records is no failure. Returns the number of columns stored; idid holds the code of
// the last call.
int run_protocol_step(const ProtocolStep& step, const IntegratorSettings& settings,
                      double* parameters, int& idid, double* outputs, MemoryTransfer* read_from,
                      MemoryTransfer* write_to, CycleWork& work, const CycleObserver& observer);

}  // namespace cellfit::cellmodel::detail
