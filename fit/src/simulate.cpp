#include "cellfit/simulate.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"
#include "messages.hpp"

namespace cellfit {
namespace {

constexpr int kState = cellmodel::kStateSize;
constexpr int kVoltage = kState - 1;  // y7, 0-based

using detail::refuse;
using detail::shortest;

// The checks "Experimental conditions.txt" and "daeinput.txt" get, in the words of the fit's
// checks of experiments and options made in code.
void check(const CycleConditions& c) {
  if (!std::isfinite(c.current) || c.current == 0.0) {
    refuse("the applied current is " + shortest(c.current) +
           "; it must be a finite number other than 0");
  }
  for (const auto& [what, value] :
       {std::pair{"the output interval of charge and hold", c.charge_interval},
        std::pair{"the output interval of discharge", c.discharge_interval}}) {
    if (!(std::isfinite(value) && value > 0.0)) {
      refuse(std::string(what) + " is " + shortest(value) + "; it must be finite and positive");
    }
  }
  if (c.records < 1) {
    refuse("the record count is " + std::to_string(c.records) + "; it must be at least 1");
  }
  if (c.outputs < 0 || c.outputs > c.records) {
    refuse("the output count NOUT is " + std::to_string(c.outputs) +
           "; it must be between 1 and the record count " + std::to_string(c.records));
  }
  detail::check_tolerances(c.tolerances);
}

struct Recorder {
  SimulatedStep* steps[3];
};

void record(void* context, int step, int k, double t, const double* y, int idid) {
  auto& r = *static_cast<Recorder*>(context);
  if (k == 0) return;  // the starting guess of a step, not a stored output
  SimulatedStep& s = *r.steps[step - 1];
  s.idid = idid;
  s.times.push_back(t);
  s.states.insert(s.states.end(), y, y + kState);
}

// Record i of a step: the voltage of its output i, or of its last one beyond it.
std::vector<double> records_of(const SimulatedStep& step, int records) {
  std::vector<double> out(static_cast<std::size_t>(records),
                          std::numeric_limits<double>::quiet_NaN());
  const std::size_t stored = step.times.size();
  for (std::size_t i = 0; i < out.size() && stored > 0; ++i) {
    out[i] = step.states[std::min(i, stored - 1) * kState + kVoltage];
  }
  return out;
}

}  // namespace

Simulation simulate(const Vector5& x, const CycleConditions& conditions) {
  check(conditions);
  const cellmodel::IntegratorSettings settings{
      cellmodel::kDifferentialCount, cellmodel::kAlgebraicCount, conditions.tolerances.rtol,
      conditions.tolerances.atol};
  const int records = conditions.records;
  const cellmodel::ExperimentConditions experiment{
      conditions.current, conditions.charge_interval, conditions.discharge_interval,
      conditions.outputs == 0 ? records : conditions.outputs};

  Simulation simulation;
  Recorder recorder{{&simulation.charge, &simulation.hold, &simulation.discharge}};
  const auto size = static_cast<std::size_t>(kState) * static_cast<std::size_t>(records);
  std::vector<double> step1(size), step2(size), step3(size);
  cellmodel::CycleWorkspace workspace;
  workspace.set_console_messages(false);
  int idid = 0;
  try {
    const cellmodel::CycleOutcome outcome = cellmodel::simulate_cycle_in_memory(
        settings, experiment, workspace, kParameters, x.data(), idid, step1.data(), step2.data(),
        step3.data(), records, {record, &recorder});
    for (int s = 0; s < 3; ++s) recorder.steps[s]->idid = outcome.idid[s];
  } catch (const textio::FatalInputError&) {
    // A step failed with a state that no hand-over carries (not finite): the cycle ends there,
    // the steps after it did not run, and each code the recorder saw stands.
  }
  simulation.charge_records = records_of(simulation.charge, records);
  simulation.discharge_records = records_of(simulation.discharge, records);
  for (int s = 0; s < 3; ++s) {
    const SimulatedStep& step = *recorder.steps[s];
    simulation.step_ends[static_cast<std::size_t>(s)] =
        step.times.empty() ? 0.0 : step.times.back();
  }
  return simulation;
}

}  // namespace cellfit
