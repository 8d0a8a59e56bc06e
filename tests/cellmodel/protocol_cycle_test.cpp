// The cycle as measured: with the specified limits and no rests it is the specified cycle bit
// for bit; measured limits end the steps where they say; a rest at zero current obeys the
// model's equilibrium (the voltage is the Nernst term, the proton amount is conserved); the
// rests the model cannot carry are left out or end without failing the cycle.
#include "cellfit/cellmodel/protocol_cycle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "test_support.hpp"

namespace cellfit::cellmodel {
namespace {

using cellfit::testing::ExpectClose;

constexpr double kTruth[kParameterCount] = {11.5, 12.0, 1.35, 20.0, 0.3};
constexpr double kGuess[kParameterCount] = {10.5, 13.0, 1.30, 21.0, 0.5};
constexpr IntegratorSettings kSettings{6, 1, 1.0e-8, 1.0e-10};
constexpr ExperimentConditions kSlow{0.02, 21.0, 23.0, 196};
constexpr ExperimentConditions kFast{0.05, 9.0, 9.25, 196};
constexpr int kNdata = 200;
constexpr double f1 = 0.02567945856;

Rest rest_with_records(double duration, int count) {
  Rest rest;
  rest.duration = duration;
  for (int k = 1; k <= count; ++k) {
    rest.times.push_back(duration * k / count);
    rest.voltages.push_back(1.0);
  }
  return rest;
}

struct ProtocolRun {
  ProtocolRun(const Protocol& protocol, const ExperimentConditions& conditions, const double* x) {
    const RestRecords rests = simulated_rest_records(protocol);
    for (auto& o : steps) o.assign(kStateSize * kNdata, -7.0);
    rest_before.assign(static_cast<std::size_t>(kStateSize * rests.before_discharge), -7.0);
    rest_after.assign(static_cast<std::size_t>(kStateSize * rests.after_discharge), -7.0);
    ProtocolWorkspace workspace;
    workspace.set_console_messages(false);
    outcome = simulate_protocol_cycle(
        kSettings, conditions, protocol, workspace, kParameterCount, x,
        {steps[0].data(), steps[1].data(), steps[2].data(), rest_before.data(), rest_after.data()},
        kNdata);
  }
  // Row `row` (1..7) of output k (1-based) of step s (1..3), or of a rest's output.
  double at(int s, int k, int row) const {
    return steps[s - 1][static_cast<std::size_t>((k - 1) * kStateSize + row - 1)];
  }
  static double at(const std::vector<double>& rest, int k, int row) {
    return rest[static_cast<std::size_t>((k - 1) * kStateSize + row - 1)];
  }
  std::vector<double> steps[3];
  std::vector<double> rest_before, rest_after;
  ProtocolOutcome outcome;
};

TEST(ProtocolCycle, SpecifiedLimitsWithoutRestsAreTheSpecifiedCycleBitForBit) {
  struct Case {
    const char* name;
    const ExperimentConditions* conditions;
    const double* x;
    Protocol protocol;
  };
  Protocol rest_before_charge;  // not simulated: the charge starts from the fixed state anyway
  rest_before_charge.before_charge = rest_with_records(600.0, 3);
  const Case cases[] = {{"0.02 A, truth", &kSlow, kTruth, {}},
                        {"0.02 A, guess", &kSlow, kGuess, {}},
                        {"0.05 A, truth", &kFast, kTruth, {}},
                        {"rest before the charge", &kSlow, kTruth, rest_before_charge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> expected[3];
    for (auto& o : expected) o.assign(kStateSize * kNdata, -7.0);
    CycleWorkspace workspace;
    int idid = 0;
    const CycleOutcome reference = simulate_cycle_in_memory(
        kSettings, *c.conditions, workspace, kParameterCount, c.x, idid, expected[0].data(),
        expected[1].data(), expected[2].data(), kNdata);
    const ProtocolRun run(c.protocol, *c.conditions, c.x);
    EXPECT_EQ(run.outcome.failed_step, 0);
    for (int s = 0; s < 3; ++s) {
      SCOPED_TRACE(s + 1);
      EXPECT_EQ(run.outcome.outputs[s], reference.outputs[s]);
      EXPECT_EQ(run.outcome.idid[s], reference.idid[s]);
      EXPECT_EQ(
          std::memcmp(run.steps[s].data(), expected[s].data(), expected[s].size() * sizeof(double)),
          0);
    }
  }
}

TEST(ProtocolCycle, MeasuredLimitsEndTheStepsThere) {
  Protocol protocol;
  protocol.charge_end_voltage = 1.65;
  protocol.hold_end_current = 1.0e-3;
  protocol.discharge_end_voltage = 1.0;
  const ProtocolRun run(protocol, kSlow, kTruth);
  ASSERT_EQ(run.outcome.failed_step, 0);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(run.outcome.idid[s], 5) << "step " << s + 1 << " root";
  // A root is located to the integrator's tolerance, far below these widths.
  ExpectClose(1.65, run.at(1, run.outcome.outputs[0], 7), 1.0e-6, "charge end voltage");
  ExpectClose(1.0e-3, run.at(2, run.outcome.outputs[1], 7), 1.0e-8, "hold end current");
  ExpectClose(1.0, run.at(3, run.outcome.outputs[2], 7), 1.0e-6, "discharge end voltage");

  // The hold starts where the charge ended, at its current, and only falls from there.
  ExpectClose(kSlow.current, run.at(2, 1, 7), 2.0e-3, "first hold current");
  const ProtocolRun specified({}, kSlow, kTruth);
  EXPECT_LT(run.outcome.outputs[0], specified.outcome.outputs[0]);
  EXPECT_LT(run.outcome.outputs[2], specified.outcome.outputs[2]);
}

TEST(ProtocolCycle, ARestIsTheModelAtZeroCurrent) {
  Protocol protocol;
  protocol.before_discharge = rest_with_records(1800.0, 6);
  protocol.after_discharge = rest_with_records(240.0, 4);
  const ProtocolRun run(protocol, kSlow, kTruth);
  ASSERT_EQ(run.outcome.failed_step, 0);
  ASSERT_FALSE(run.outcome.left_range);
  ASSERT_EQ(run.outcome.outputs[kRestBeforeDischargeStep - 1], 6);
  ASSERT_EQ(run.outcome.outputs[kRestAfterDischargeStep - 1], 4);
  for (const std::vector<double>* rest : {&run.rest_before, &run.rest_after}) {
    const int count = static_cast<int>(rest->size()) / kStateSize;
    for (int k = 1; k <= count; ++k) {
      SCOPED_TRACE(k);
      double y[kStateSize];
      for (int i = 0; i < kStateSize; ++i) y[i] = ProtocolRun::at(*rest, k, i + 1);
      // Without current the kinetic and ohmic terms vanish: V = E0 + f1 ln Q, to the
      // integrator's tolerance on the algebraic equation.
      const double q = y[0] * 1.0e-6 * y[3] * y[4] * y[4] / y[1] / y[2];
      ExpectClose(kTruth[2] + f1 * std::log(q), y[6], 1.0e-7, "rest voltage");
      // The membrane exchanges protons between the sides, and nothing else moves them at
      // rest: their sum (16000 to begin with) is that of the rest's first output, to the
      // tolerance of the differential components.
      const double first = ProtocolRun::at(*rest, 1, 5) + ProtocolRun::at(*rest, 1, 6);
      ExpectClose(first, y[4] + y[5], 1.0e-8 * first, "proton amount");
    }
  }
  // After the hold the voltage relaxes downward, after the discharge upward.
  EXPECT_LT(ProtocolRun::at(run.rest_before, 1, 7), kHoldVoltage);
  EXPECT_LT(ProtocolRun::at(run.rest_before, 6, 7), ProtocolRun::at(run.rest_before, 1, 7));
  EXPECT_GT(ProtocolRun::at(run.rest_after, 1, 7), run.at(3, run.outcome.outputs[2], 7));

  // The crossover discharges the cell during the rest, so the discharge that follows runs
  // lower.
  const ProtocolRun without({}, kSlow, kTruth);
  EXPECT_LT(run.at(3, 50, 7), without.at(3, 50, 7) - 1.0e-4);

  // A rest without records runs its duration all the same: the discharge after it is the one
  // after the rest with records, to the integrator's tolerance.
  Protocol unrecorded = protocol;
  unrecorded.before_discharge.times.clear();
  unrecorded.before_discharge.voltages.clear();
  const ProtocolRun silent(unrecorded, kSlow, kTruth);
  ASSERT_EQ(silent.outcome.failed_step, 0);
  EXPECT_EQ(silent.outcome.outputs[kRestBeforeDischargeStep - 1], 0);
  ExpectClose(run.at(3, 50, 7), silent.at(3, 50, 7), 1.0e-6, "discharge after the rest");
}

TEST(ProtocolCycle, TheRestAfterTheDischargeIsCutAtItsLimitAndNeverFailsTheCycle) {
  Protocol protocol;
  protocol.after_discharge = rest_with_records(2 * kRestAfterDischargeLimit, 10);
  EXPECT_EQ(simulated_rest_records(protocol).after_discharge, 5);
  protocol.before_charge = rest_with_records(100.0, 2);
  protocol.before_discharge = rest_with_records(100.0, 3);
  EXPECT_EQ(simulated_rest_records(protocol).total(), 3 + 5);

  // Parameters inside the bundled bounds where the model leaves its range at once after the
  // discharge: the rest keeps no output, and the cycle stands.
  constexpr double kEarly[kParameterCount] = {9.05, 9.28, 1.52, 22.9, 0.939};
  const ProtocolRun run(protocol, kSlow, kEarly);
  EXPECT_EQ(run.outcome.failed_step, 0);
  EXPECT_TRUE(run.outcome.left_range);
  EXPECT_LT(run.outcome.outputs[kRestAfterDischargeStep - 1], 5);
}

}  // namespace
}  // namespace cellfit::cellmodel
