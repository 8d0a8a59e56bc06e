// The fit criterion and residual vector of one experiment, re-entrant: every evaluator owns
// all the state of its simulations, so evaluators on different threads run side by side.
#pragma once

#include <memory>
#include <string>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"

namespace cellfit::estimation {

// One experiment: the measured voltages of one cycle and the conditions it was run under,
// read and checked once.
struct Experiment {
  std::string directory = ".";  // where its two files were read
  int ndata = 0;                // records of `measured`
  MeasuredVoltages measured;
  cellmodel::ExperimentConditions conditions;  // current, intervals, NOUT
};

// The first step of a cycle that failed, and its integrator code; step 0 when none failed.
struct CycleFailure {
  int step = 0;
  int idid = 0;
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
  int residual_count() const;  // 2 * ndata
  // r[0..ndata-1] = measured - simulated charge voltage, r[ndata..2 ndata-1] the same for the
  // discharge; a record beyond the end of a step is compared with the last voltage that step
  // reached. Returns false (r unspecified) when the cycle failed: the last integrator call of the
  // discharge failed, or a compared step stored no output.
  bool residuals(const double* x, double* r);
  // The fit criterion at x, bit for bit what objective_function gives on the transfer-file path
  // (sum of squares / (2 ndata - 5); 1.0e13 when the discharge failed).
  double criterion(const double* x);
  const CycleFailure& last_failure() const;  // of the latest evaluation
  long simulations() const;                  // cycles simulated so far by this object

  // Whether a failing cycle prints the integrator's messages and its code on the console, as
  // the program's own run does (on by default). A fit on several threads turns it off: what
  // failed is in last_failure().
  void set_console_messages(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cellfit::estimation
