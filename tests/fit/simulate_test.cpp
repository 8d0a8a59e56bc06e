// cellfit::simulate against the in-memory cycle it is built on and against the residuals the
// fit compares: every output, time and code is that cycle's bit for bit, and each record is
// the voltage the fit subtracts from the measured one, held beyond the end of a step.
#include "cellfit/simulate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/cellmodel/protocol_cycle.hpp"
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

// A rest with `count` records `step` s apart, of measured voltage `voltage` (the simulation
// does not read it, the residuals do).
Rest rest_of(double duration, int count, double step, double voltage) {
  Rest rest{duration, {}, {}};
  for (int k = 1; k <= count; ++k) {
    rest.times.push_back(step * k);
    rest.voltages.push_back(voltage + 1e-3 * k);
  }
  return rest;
}

cellmodel::Rest cellmodel_rest(const Rest& rest) {
  return {rest.duration, rest.times, rest.voltages};
}

struct ProtocolCase {
  const char* name;
  Vector5 x;
  Protocol protocol;
  int reached_after;  // outputs of the rest after the discharge
};

TEST(Simulate, WithAProtocolComparesWhatTheFitCompares) {
  Protocol measured;
  measured.charge_end_voltage = 1.65;
  measured.hold_end_current = 1.0e-3;
  measured.discharge_end_voltage = 1.0;
  // A rest that runs on past its last record, and one with records beyond the 300 s a fit
  // compares.
  measured.before_discharge = rest_of(900.0, 3, 200.0, 1.5);
  measured.after_discharge = rest_of(900.0, 9, 100.0, 1.2);
  Protocol gives_out;
  gives_out.after_discharge = rest_of(600.0, 20, 30.0, 1.1);
  const ProtocolCase cases[] = {
      {"limits and rests as measured, at the example's truth",
       {11.5, 12.0, 1.35, 20.0, 0.3},
       measured,
       9},
      // The model leaves its range 120 s into the rest after a discharge to 0.8 V: the fit
      // compares its later records with the last voltage it reached.
      {"a rest after the discharge where the model gives out",
       {10.255, 9.7217, 1.3836, 21.8303, 0.9637},
       gives_out,
       4},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    CycleConditions conditions = conditions_of(kCases[0]);
    conditions.protocol = c.protocol;
    const Simulation simulation = simulate(c.x, conditions);
    ASSERT_EQ(simulation.failed_step, 0);
    EXPECT_EQ(simulation.discharge.idid, 5);
    EXPECT_EQ(static_cast<int>(simulation.rest_after_discharge.times.size()), c.reached_after);
    const int before = static_cast<int>(c.protocol.before_discharge.times.size());
    // Each record, then the end of the rest where the discharge starts.
    EXPECT_EQ(simulation.rest_before_discharge.times.size(),
              static_cast<std::size_t>(before > 0 ? before + 1 : 0));
    EXPECT_EQ(simulation.rest_before_discharge_records.times, c.protocol.before_discharge.times);
    EXPECT_EQ(simulation.charge_times[2], 3 * 21.0);
    EXPECT_EQ(simulation.discharge_times[195], [] {
      double t = 0.0;
      for (int k = 0; k < 196; ++k) t = t + 23.0;
      return t;
    }());

    estimation::Experiment experiment;
    experiment.ndata = 196;
    experiment.conditions = {conditions.current, conditions.charge_interval,
                             conditions.discharge_interval, 196};
    for (int i = 0; i < 196; ++i) {
      experiment.measured.record[i][0] = 1.5 + 1e-3 * i;
      experiment.measured.record[i][1] = 1.2 - 1e-3 * i;
    }
    cellmodel::Protocol protocol;
    protocol.charge_end_voltage = c.protocol.charge_end_voltage;
    protocol.hold_end_current = c.protocol.hold_end_current;
    protocol.discharge_end_voltage = c.protocol.discharge_end_voltage;
    protocol.before_discharge = cellmodel_rest(c.protocol.before_discharge);
    protocol.after_discharge = cellmodel_rest(c.protocol.after_discharge);
    experiment.protocol = protocol;
    estimation::CycleEvaluator evaluator({cellmodel::kDifferentialCount, cellmodel::kAlgebraicCount,
                                          conditions.tolerances.rtol, conditions.tolerances.atol},
                                         experiment);
    std::vector<double> r(static_cast<std::size_t>(evaluator.residual_count()));
    ASSERT_TRUE(evaluator.residuals(c.x.data(), r.data()));

    // The measurement in the residuals' order, then the fit's residual vector bit for bit.
    std::vector<double> measured_values;
    for (int column = 0; column < 2; ++column) {
      for (int i = 0; i < 196; ++i)
        measured_values.push_back(experiment.measured.record[i][column]);
    }
    const cellmodel::RestRecords compared = cellmodel::simulated_rest_records(protocol);
    for (const auto& [rest, count] :
         {std::pair{&protocol.before_discharge, compared.before_discharge},
          std::pair{&protocol.after_discharge, compared.after_discharge}}) {
      measured_values.insert(measured_values.end(), rest->voltages.begin(),
                             rest->voltages.begin() + count);
    }
    const std::vector<double> simulated = simulation.compared();
    ASSERT_EQ(simulated.size(), r.size());
    ASSERT_EQ(measured_values.size(), r.size());
    std::vector<double> differences(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) differences[i] = measured_values[i] - simulated[i];
    EXPECT_TRUE(same_bits(differences, r));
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
      {"the protocol: the hold end current is 0 A; it must be a finite number greater than 0",
       [](CycleConditions& c) { c.protocol = Protocol{1.7, 0.0, 0.8, {}, {}, {}}; }},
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
