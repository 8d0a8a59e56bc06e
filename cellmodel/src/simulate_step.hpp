// One step of the cycle simulation.
#pragma once

#include "cellfit/cellmodel.hpp"
#include "cycle_work.hpp"
#include "memory_transfer.hpp"
#include "transfer_files.hpp"

namespace cellfit::cellmodel::detail {

// Where a step takes its state from or hands it on to: the transfer file of two steps, its
// in-memory counterpart, or nothing (both null).
struct HandOver {
  TransferFile* file = nullptr;
  MemoryTransfer* memory = nullptr;
  bool present() const { return file != nullptr || memory != nullptr; }
};

// Runs step `step` (1 charge, 2 voltage hold, 3 discharge) with its own integrator options
// and work arrays, set up afresh in `work` (whose counts settings.n_diff = 6, n_alg = 1 the
// caller has checked): at most conditions.nout integrator calls, one per output time, each
// followed by storing Y(1..7) in the next column of `outputs` (7 x NDATA, column-major) and,
// in steps 1 and 2, by writing the state to `write_to`. Ends at a root (IDID = 5), at a
// failure (IDID <= 0, after printing IDID on the console) or after NOUT calls. Step 1 starts
// from its fixed state (`read_from` empty); steps 2 and 3 take their state from `read_from`,
// the hand-over of the step before. When it holds nothing or fewer than seven values they
// start from `previous_state` (the last state the step before stored, or the fixed state of
// step 1 when it is null) with y7 set as the file would have set it. Returns the number of
// columns stored.
int simulate_step(int step, const IntegratorSettings& settings,
                  const ExperimentConditions& conditions, double* parameters, int& idid,
                  double* outputs, HandOver read_from, const double* previous_state,
                  HandOver write_to, CycleWork& work, const CycleObserver& observer);

}  // namespace cellfit::cellmodel::detail
