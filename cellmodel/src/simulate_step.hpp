// One step of the cycle simulation.
#pragma once

#include "cellfit/cellmodel.hpp"

namespace cellfit::cellmodel::detail {

// Runs step `step` (1 charge, 2 voltage hold, 3 discharge) with its own integrator options
// and work arrays: at most conditions.nout integrator calls, one per output time, each
// followed by storing Y(1..7) in the next column of `outputs` (7 x NDATA, column-major) and,
// in steps 1 and 2, by rewriting the step's transfer file. Ends at a root (IDID = 5), at a
// failure (IDID <= 0, after printing IDID on the console) or after NOUT calls. Steps 2 and 3
// start from the transfer file of the step before; when it is missing or holds fewer than
// seven values they start from `previous_state` (the last state the step before stored, or
// the fixed state of step 1 when it is null) with y7 set as the file would have set it.
// Returns the number of columns stored.
int simulate_step(int step, const IntegratorSettings& settings,
                  const ExperimentConditions& conditions, double* parameters, int& idid,
                  double* outputs, const double* previous_state, const CycleObserver& observer);

}  // namespace cellfit::cellmodel::detail
