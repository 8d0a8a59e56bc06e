// cellfit::simulate against the in-memory cycle it is built on and against the residuals the
// fit compares: every output, time and code is that cycle's bit for bit, and each record is
// the voltage the fit subtracts from the measured one, held beyond the end of a step.
#include "cellfit/simulate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation/cycle_evaluator.hpp"

namespace cellfit {
namespace {

constexpr int kState = cellmodel::kStateSize;

// Every output of an in-memory cycle, step by step, as its observer sees them.
struct Observed {
  std::vector<double> times[3];
  std::vector<double> states[3];
};

void observe(void* context, int step, int k, double t, const double* y, int /*idid*/) {
  if (k == 0) return;
  auto& o = *static_cast<Observed*>(context);
  o.times[step - 1].push_back(t);
  o.states[step - 1].insert(o.states[step - 1].end(), y, y + kState);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Case {
  const char* name;
  Vector5 x;
  int records;
  int outputs;
  double charge_interval;  // s
};

// The bundled example's conditions (0.02 A, 23 s for the discharge) and tolerances.
CycleConditions conditions_of(const Case& c) {
  CycleConditions conditions;
  conditions.current = 0.02;
  conditions.charge_interval = c.charge_interval;
  conditions.discharge_interval = 23.0;
  conditions.records = c.records;
  conditions.outputs = c.outputs;
  return conditions;
}

const Case kCases[] = {
    // The example: the charge reaches 1.7 V in its last output interval, the hold its end
    // current after 100 outputs, the discharge its last output before 0.8 V.
    {"the example's truth", {11.5, 12.0, 1.35, 20.0, 0.3}, 196, 196, 21.0},
    // At 30 s the charge reaches 1.7 V at its 137th output: records 138..196 hold its voltage.
    {"a charge that ends early", {11.5, 12.0, 1.35, 20.0, 0.3}, 196, 196, 30.0},
    // Four outputs per step, long before any end: records 5..10 hold the fourth voltage.
    {"four outputs of ten records", {11.5, 12.0, 1.35, 20.0, 0.3}, 10, 4, 21.0},
    // Each step fails computing its initial values.
    {"parameters that are NaN", {NAN, NAN, NAN, NAN, NAN}, 5, 5, 21.0},
};

TEST(Simulate, IsTheInMemoryCycleBitForBit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CycleConditions conditions = conditions_of(c);
    const Simulation simulation = simulate(c.x, conditions);

    Observed observed;
    const auto size = static_cast<std::size_t>(kState * c.records);
    std::vector<double> step1(size), step2(size), step3(size);
    cellmodel::CycleWorkspace workspace;
    workspace.set_console_messages(false);
    int idid = 0;
    const cellmodel::CycleOutcome outcome = cellmodel::simulate_cycle_in_memory(
        {cellmodel::kDifferentialCount, cellmodel::kAlgebraicCount, conditions.tolerances.rtol,
         conditions.tolerances.atol},
        {conditions.current, conditions.charge_interval, conditions.discharge_interval, c.outputs},
        workspace, kParameters, c.x.data(), idid, step1.data(), step2.data(), step3.data(),
        c.records, {observe, &observed});

    const SimulatedStep* steps[3] = {&simulation.charge, &simulation.hold, &simulation.discharge};
    for (int s = 0; s < 3; ++s) {
      SCOPED_TRACE(s + 1);
      const SimulatedStep& step = *steps[s];
      EXPECT_EQ(step.idid, outcome.idid[s]);
      EXPECT_EQ(static_cast<int>(step.times.size()), outcome.outputs[s]);
      EXPECT_TRUE(same_bits(step.times, observed.times[s]));
      EXPECT_TRUE(same_bits(step.states, observed.states[s]));
      EXPECT_EQ(simulation.step_ends[static_cast<std::size_t>(s)], observed.times[s].back());
    }
    // Record i of charge and discharge: column i of the step's outputs, the last one beyond.
    const std::vector<double>* stored[2] = {&step1, &step3};
    const std::vector<double>* records[2] = {&simulation.charge_records,
                                             &simulation.discharge_records};
    for (int column = 0; column < 2; ++column) {
      const int reached = outcome.outputs[2 * column];
      ASSERT_EQ(records[column]->size(), static_cast<std::size_t>(c.records));
      for (int i = 0; i < c.records; ++i) {
        const auto at = static_cast<std::size_t>(std::min(i, reached - 1) * kState + kState - 1);
        EXPECT_EQ((*records[column])[static_cast<std::size_t>(i)], (*stored[column])[at])
            << "record " << i + 1 << " of column " << column + 1;
      }
    }
  }
}

TEST(Simulate, RecordsAreWhatTheFitSubtractsFromTheMeasurement) {
  for (const Case& c : kCases) {
    if (std::isnan(c.x[0])) continue;  // a failed cycle has no residuals
    SCOPED_TRACE(c.name);
    const CycleConditions conditions = conditions_of(c);
    const Simulation simulation = simulate(c.x, conditions);

    estimation::Experiment experiment;
    experiment.ndata = c.records;
    experiment.conditions = {conditions.current, conditions.charge_interval,
                             conditions.discharge_interval, c.outputs};
    for (int i = 0; i < c.records; ++i) {
      experiment.measured.record[i][0] = 1.5 + 1e-3 * i;
      experiment.measured.record[i][1] = 1.2 - 1e-3 * i;
    }
    estimation::CycleEvaluator evaluator({cellmodel::kDifferentialCount, cellmodel::kAlgebraicCount,
                                          conditions.tolerances.rtol, conditions.tolerances.atol},
                                         experiment);
    std::vector<double> r(static_cast<std::size_t>(evaluator.residual_count()));
    ASSERT_TRUE(evaluator.residuals(c.x.data(), r.data()));
    for (int i = 0; i < c.records; ++i) {
      const auto at = static_cast<std::size_t>(i);
      EXPECT_EQ(r[at], experiment.measured.record[i][0] - simulation.charge_records[at]);
      EXPECT_EQ(r[at + static_cast<std::size_t>(c.records)],
                experiment.measured.record[i][1] - simulation.discharge_records[at]);
    }
  }
}

TEST(Simulate, RefusesConditionsNoCycleCanBeSimulatedWith) {
  struct Refused {
    const char* message;
    void (*change)(CycleConditions&);
  };
  const Refused cases[] = {
      {"the applied current is 0; it must be a finite number other than 0",
       [](CycleConditions& c) { c.current = 0.0; }},
      {"the output interval of discharge is -inf; it must be finite and positive",
       [](CycleConditions& c) { c.discharge_interval = -INFINITY; }},
      {"the record count is 0; it must be at least 1", [](CycleConditions& c) { c.records = 0; }},
      {"the output count NOUT is 11; it must be between 1 and the record count 10",
       [](CycleConditions& c) { c.outputs = 11; }},
      {"tolerances: rtol is 1; it must be below 1",
       [](CycleConditions& c) { c.tolerances.rtol = 1.0; }},
  };
  for (const Refused& refused : cases) {
    SCOPED_TRACE(refused.message);
    CycleConditions conditions = conditions_of(kCases[2]);
    refused.change(conditions);
    try {
      simulate(kCases[2].x, conditions);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), refused.message);
    }
  }
}

}  // namespace
}  // namespace cellfit
