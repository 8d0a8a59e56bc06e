// What the steps of a cycle simulation work in.
#pragma once

#include <string>

#include "cellfit/cellmodel.hpp"
#include "cellfit/dae.hpp"
#include "cellfit/textio.hpp"
#include "memory_transfer.hpp"

namespace cellfit::cellmodel::detail {

// Step 1 starts from a nearly uncharged cell: almost all of each pair in the discharged
// member, equal proton amounts; y7 = 1.1 V is only a first guess of the voltage.
inline constexpr double kInitialState[kStateSize] = {0.001, 93.9, 99.9, 0.001, 8000.0, 8000.0, 1.1};

// The integrator's option vector, work arrays and tolerances, the state and the integrator
// context of one step at a time; every step sets up what it uses afresh, so one CycleWork
// serves the three steps of a cycle and cycle after cycle. Sized for NEQ = 7 (the counts
// that the cycle entries accept). Allocates only at construction (the two text buffers).
struct CycleWork {
  // More than the integrator needs for the options of a step (NEQ^2 + 9 NEQ + 3 NRT + 60 and
  // 2 NEQ + 40).
  static constexpr int kLrw = 2 * kStateSize * (kStateSize + 10) + 126;
  static constexpr int kLiw = 3 * kStateSize + 40;

  CycleWork() {
    text.reserve(256);
    last_line.reserve(96);
  }

  int info[dae::info::size] = {};
  double rtol[kStateSize] = {};
  double atol[kStateSize] = {};
  double rwork[kLrw] = {};
  int iwork[kLiw] = {};
  double y[kStateSize] = {};
  double yprime[kStateSize] = {};
  dae::DaeContext dae;
  bool print_failures = true;  // the code of a failed step on the console
  // A call that ends with IDID = -1 is continued, at most kContinuedCallsPerStep times a step.
  bool continue_past_step_limit = false;
  int continued_calls = 0;  // of the current step
  std::string text;         // a transfer file's content, formatted after every output
  std::string last_line;    // its line of the seventh item, the same at every output of a step
};

// Sets up `work` for one step as every step of a cycle starts: the option vector (vector
// tolerances, an initial step given, initial values to be made consistent), the tolerances
// from `settings`, cleared work arrays, the initial step size, which unknowns are
// differential and which algebraic, and Y' = 1 as the first guess of the derivatives.
void prepare_step_work(const IntegratorSettings& settings, CycleWork& work);

// Whether a call that returned `idid` is to be called again: IDID = -1 (500 steps before its
// output time) with continue_past_step_limit on, fewer than kContinuedCallsPerStep times in
// this step (since prepare_step_work). Sets INFO(1) = 1 for it and counts it.
bool resume_after_step_limit(int idid, CycleWork& work);

// The work arrays are sized for the cell model's seven unknowns and the outputs for ndata
// columns: other counts would run past them. Throws std::invalid_argument, its message
// beginning with `what` ("cycle simulation", "protocol cycle").
void check_cycle_inputs(const char* what, const IntegratorSettings& settings,
                        const ExperimentConditions& conditions, int ndata);

}  // namespace cellfit::cellmodel::detail

namespace cellfit::cellmodel {

// The work and the two in-memory hand-overs of the cycles of one CycleWorkspace.
struct CycleWorkspace::Impl {
  detail::CycleWork work;
  detail::MemoryTransfer charge{kChargeTransferFile, textio::unit::transfer_cv_read};
  detail::MemoryTransfer hold{kHoldTransferFile, textio::unit::transfer_11_read};
};

}  // namespace cellfit::cellmodel
