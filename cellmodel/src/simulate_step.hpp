// One step of the cycle simulation.
#pragma once

#include "cellfit/cellmodel.hpp"
#include "transfer_files.hpp"

namespace cellfit::cellmodel::detail {

// Runs step `step` (1 charge, 2 voltage hold, 3 discharge) with its own integrator options
// and work arrays: at most conditions.nout integrator calls, one per output time, each
// followed by storing Y(1..7) in the next column of `outputs` (7 x NDATA, column-major) and,
// in steps 1 and 2, by rewriting `write_to`. Ends at a root (IDID = 5), at a failure (IDID <=
// 0, after printing IDID on the console) or after NOUT calls. Step 1 starts from its fixed
// state (`read_from` null); steps 2 and 3 take their state from `read_from`, the transfer
// file of the step before. When it is missing or holds fewer than seven values they start
// from `previous_state` (the last state the step before stored, or the fixed state of step 1
// when it is null) with y7 set as the file would have set it. Returns the number of columns
// stored.
int simulate_step(int step, const IntegratorSettings& settings,
                  const ExperimentConditions& conditions, double* parameters, int& idid,
                  double* outputs, TransferFile* read_from, const double* previous_state,
                  TransferFile* write_to, const CycleObserver& observer);

}  // namespace cellfit::cellmodel::detail
