// A call that spends its 500 steps before its output time (IDID = -1) has not failed: a
// workspace that continues such calls simulates the cycle to its end, one that does not keeps
// the specified rule (the step ends there, the next one still runs).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cellfit/cellmodel.hpp"

namespace cellfit::cellmodel {
namespace {

// At the bundled conditions (0.02 A, 21 s and 23 s, 196 records) the charge ends at its last
// output without reaching 1.7 V, having used up y3 to about 1e-5; the hold's current falls from
// 0.16 A to just above 0.3 mA in a transient the first call of the hold does not get through in
// 500 steps (at t = 11.95 s of its 21).
constexpr double kSlowHold[kParameterCount] = {8.1942291271543439, 10.081268479161922,
                                               1.0048772310548817, 22.176339066988021,
                                               0.22819659066394513};
constexpr int kRecords = 196;
constexpr ExperimentConditions kBundled{0.02, 21.0, 23.0, kRecords};

struct Cycle {
  CycleOutcome outcome;
  std::vector<double> step1, step2, step3;
};

Cycle simulate(bool continued, double rtol, double atol) {
  Cycle run;
  for (auto* step : {&run.step1, &run.step2, &run.step3}) step->assign(kStateSize * kRecords, 0.0);
  CycleWorkspace workspace;
  workspace.set_console_messages(false);
  workspace.continue_past_step_limit(continued);
  int idid = 0;
  run.outcome = simulate_cycle_in_memory(
      {kDifferentialCount, kAlgebraicCount, rtol, atol}, kBundled, workspace, kParameterCount,
      kSlowHold, idid, run.step1.data(), run.step2.data(), run.step3.data(), kRecords);
  return run;
}

double hold_current(const Cycle& run, int k) {
  return run.step2[static_cast<std::size_t>(k * kStateSize + kStateSize - 1)];
}

TEST(StepLimit, AContinuedHoldRunsToItsEnd) {
  const Cycle specified = simulate(false, 1e-8, 1e-10);
  EXPECT_EQ(specified.outcome.idid[1], -1);
  EXPECT_EQ(specified.outcome.outputs[1], 1);

  const Cycle continued = simulate(true, 1e-8, 1e-10);
  for (int s = 0; s < 3; ++s) EXPECT_GT(continued.outcome.idid[s], 0) << "step " << s + 1;
  // The hold's current stays just above its end current, 0.3 mA, over every output.
  EXPECT_EQ(continued.outcome.outputs[1], kRecords);
  EXPECT_EQ(continued.outcome.idid[1], 3);
  // The same cycle at tolerances a hundred times tighter, which the continued calls also get
  // through: the hold's current agrees to what the looser run resolves. Its error weight
  // there is rtol |I| + atol, about 1e-10 A at 0.3 mA; the current is algebraic, fixed by the
  // state, and 1e-9 A (10 weights, 3e-6 of the current) leaves room for the state's global
  // error while a hold continued from a wrong state or time would be off by far more.
  const Cycle tight = simulate(true, 1e-10, 1e-12);
  ASSERT_EQ(tight.outcome.outputs[1], kRecords);
  for (int k = 0; k < kRecords; k += 15) {
    EXPECT_NEAR(hold_current(continued, k), hold_current(tight, k), 1e-9) << "output " << k + 1;
    EXPECT_GT(hold_current(continued, k), 3.0e-4);
  }
  // The discharge starts from that hold's end: its first voltage agrees to 1e-6 V (measured
  // 4e-9 V; the voltage's weight is 1.2e-8 V at the looser tolerances).
  EXPECT_EQ(continued.outcome.idid[2], 5);
  EXPECT_NEAR(continued.step3[kStateSize - 1], tight.step3[kStateSize - 1], 1e-6);
}

}  // namespace
}  // namespace cellfit::cellmodel
