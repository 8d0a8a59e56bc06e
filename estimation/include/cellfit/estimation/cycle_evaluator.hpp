// The fit criterion and residual vector of one experiment, re-entrant: every evaluator owns
// all the state of its simulations, so evaluators on different threads run side by side.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cellfit/cellmodel.hpp"
#include "cellfit/cellmodel/protocol_cycle.hpp"
#include "cellfit/estimation.hpp"

namespace cellfit::estimation {

// One experiment: the measured voltages of one cycle and the conditions it was run under,
// read and checked once.
struct Experiment {
  std::string directory = ".";  // where its two files were read
  int ndata = 0;                // records of `measured`
  MeasuredVoltages measured;
  cellmodel::ExperimentConditions conditions;  // current, intervals, NOUT
  // The cycle as measured ("Protocol.txt"); none: the specified cycle.
  std::optional<cellmodel::Protocol> protocol;
};

// The residuals of an experiment: its 2 ndata records of charge and discharge, and with a
// protocol the records of its rests that the cycle simulates (cellmodel::simulated_rest_records:
// the rest before the discharge, then the one after it).
int residual_count(const Experiment& experiment);

// The first step of a cycle that failed, and its integrator code; step 0 when none failed.
// Steps are numbered as cellmodel::protocol_step_name names them.
struct CycleFailure {
  int step = 0;
  int idid = 0;
  double time = 0.0;  // s since the step began, where its integrator stopped (0: at its start)
};

// Simulates the cycle of one experiment and compares it with its measurement. Owns its work
// arrays and integrator state (message settings, root-search state, last IDID); the step-to-step
// hand-over happens in memory, rounded exactly as the transfer files round it, and no file is
// touched. One object per thread; two objects share nothing mutable. After construction,
// evaluating allocates nothing.
//
// The construction throws std::invalid_argument for inputs the simulation cannot work with:
// equation counts other than 6 and 1, ndata outside 3..200, NOUT outside 1..ndata. x holds
// the five optimizer variables. A failing step prints on the console what the integrator and
// the cycle simulation print in the program's run (its messages and its code). A state that a
// transfer file cannot carry (a step that failed with a non-finite state, where the program's
// run ends with a fatal read error) fails the cycle at that step.
class CycleEvaluator {
 public:
  CycleEvaluator(const cellmodel::IntegratorSettings& settings, const Experiment& experiment);
  ~CycleEvaluator();
  CycleEvaluator(CycleEvaluator&&) noexcept;
  int residual_count() const;  // residual_count(experiment)
  // r[0..ndata-1] = measured - simulated charge voltage, r[ndata..2 ndata-1] the same for the
  // discharge; a record beyond the end of a step is compared with the last voltage that step
  // reached. Returns false (r unspecified) when the cycle failed: the last integrator call of the
  // discharge failed, or a compared step stored no output.
  // With a protocol the cycle is the measured one (cellmodel::simulate_protocol_cycle), and
  // the simulated records of its rests follow, measured minus simulated voltage; a record of
  // the rest after the discharge beyond where the model gave out is compared with the last
  // voltage it reached (the discharge's last one when it reached none). Every step that fails
  // fails the cycle then, apart from that rest.
  bool residuals(const double* x, double* r);
  // The fit criterion at x, bit for bit what objective_function gives on the transfer-file path
  // (sum of squares / (2 ndata - 5); 1.0e13 when the discharge failed). With a protocol: the
  // sum of squares of residuals() over (residual count - 5), charge and discharge summed as
  // without one, then the rests; 1.0e13 when the cycle failed.
  double criterion(const double* x);
  const CycleFailure& last_failure() const;  // of the latest evaluation
  long simulations() const;                  // cycles simulated so far by this object

  // Whether a failing cycle prints the integrator's messages and its code on the console, as
  // the program's own run does (on by default). A fit on several threads turns it off: what
  // failed is in last_failure().
  void set_console_messages(bool on);

  // Whether an integrator call that spent its 500 steps before its output time (IDID = -1) is
  // continued, at most cellmodel::kContinuedCallsPerStep times a step (off by default: the
  // program's specified run ends the step there, and the criterion above is that run's).
  // The least-squares fit turns it on: such a call has not failed, it needs more steps.
  void continue_past_step_limit(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cellfit::estimation
