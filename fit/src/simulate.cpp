/*
 * Simulates a charge, hold and discharge cycle for given parameters, with the rests around the
 * discharge if a protocol is given, and shapes the outcome like measured records. The conditions
 * are checked first; then the cell model runs and calls back with its outputs, which a Recorder
 * appends to the steps of the Simulation. Only after the run are those outputs turned into
 * voltages per record, so a cycle that breaks off still gives a result, with its missing values
 * filled in or left NaN. Bad conditions and protocols are refused with std::invalid_argument.
 */
#include "cellfit/simulate.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "cellfit/cellmodel.hpp"
#include "cellfit/cellmodel/protocol_cycle.hpp"
#include "cellfit/estimation/protocol_file.hpp"
#include "cellfit/textio.hpp"
#include "experiments.hpp"
#include "messages.hpp"

namespace cellfit {

// The states of a step lie end to end, kState values per output, so code that walks them by the
// public kStates needs the two to be equal.
static_assert(kStates == cellmodel::kStateSize, "a stored output holds every unknown");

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
  // An output count of 0 passes, because simulate replaces it with the record count: with 50
  // records, 0 means 50 outputs, while 51 or -1 is refused.
  if (c.outputs < 0 || c.outputs > c.records) {
    refuse("the output count NOUT is " + std::to_string(c.outputs) +
           "; it must be between 1 and the record count " + std::to_string(c.records));
  }
  detail::check_tolerances(c.tolerances);
}

// Stands for a record that the simulation has no voltage for.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Where the outputs of each step go, indexed by step number minus 1. The pointers are borrowed
// from the Simulation being filled, which must stay in place until the run and the reading of its
// steps are over.
struct Recorder {
  SimulatedStep* steps[cellmodel::kProtocolStepCount];
};

// Called by the model for each output, with steps counted from 1. It appends one time and kState
// values together, so output k of a step begins at states[k * kState]. The step keeps the idid of
// its latest stored output until the outcome of the whole cycle replaces it.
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
  // With 5 records and 3 stored outputs the records take outputs 0, 1, 2, 2, 2. A step that stored
  // nothing leaves them all NaN, and the loop is skipped because stored - 1 would wrap around.
  std::vector<double> out(static_cast<std::size_t>(records), kNaN);
  const std::size_t stored = step.times.size();
  for (std::size_t i = 0; i < out.size() && stored > 0; ++i) {
    out[i] = step.states[std::min(i, stored - 1) * kState + kVoltage];
  }
  return out;
}

// The measurement times of `records` records `interval` apart, summed as the cycle sums its
// output times.
std::vector<double> record_times(double interval, int records) {
  std::vector<double> times;
  double t = 0.0;
  // The first record is one interval after zero. A running sum and a product can differ in the
  // last bits: ten steps of 0.1 sum to 0.9999999999999999, not 1, so replacing this with i *
  // interval would break equality with the output times.
  for (int i = 0; i < records; ++i) times.push_back(t = t + interval);
  return times;
}

double voltage_of(const SimulatedStep& step, std::size_t k) {
  return step.states[k * kState + kVoltage];
}

// The cycle as measured; the steps and idids of `simulation` are filled by the caller's
// recorder, the rest here.
void simulate_protocol(const cellmodel::IntegratorSettings& settings,
                       const cellmodel::ExperimentConditions& experiment, const Vector5& x,
                       int records, const Protocol& given, Simulation& simulation,
                       Recorder& recorder) {
  cellmodel::Protocol protocol = detail::to_cellmodel_protocol(given);
  if (const std::string why = estimation::protocol_error(protocol); !why.empty()) {
    refuse("the protocol: " + why);
  }
  // Counted before the limit on the rest is lifted below, so this holds the records the fit
  // compares, while the second count sizes the buffers for the whole rest.
  const cellmodel::RestRecords compared = cellmodel::simulated_rest_records(protocol);
  // The whole rest after the discharge is shown; its first records, those compared, are the
  // same bits as in the fit's shorter simulation, which stops there.
  protocol.rest_after_discharge_limit = std::numeric_limits<double>::infinity();
  const cellmodel::RestRecords simulated = cellmodel::simulated_rest_records(protocol);

  const auto columns = [](int count) {
    return static_cast<std::size_t>(kState) * static_cast<std::size_t>(std::max(count, 1));
  };
  std::vector<double> step1(columns(records)), step2(step1.size()), step3(step1.size());
  std::vector<double> before(columns(simulated.before_discharge));
  std::vector<double> after(columns(simulated.after_discharge));
  cellmodel::ProtocolWorkspace workspace;
  workspace.set_console_messages(false);
  workspace.continue_past_step_limit(true);
  // Follows the step of the latest callback, including the k == 0 calls that record drops. If the
  // model throws there is no outcome to ask, and this tells in which step it happened.
  int observed_step = 0;
  struct Observer {
    Recorder* recorder;
    int* step;
  } observer{&recorder, &observed_step};
  // The lambda captures nothing and reaches its state through the context pointer, so observer and
  // observed_step must outlive the simulation call.
  const auto observe = [](void* context, int step, int k, double t, const double* y, int idid) {
    auto& o = *static_cast<Observer*>(context);
    *o.step = step;
    record(o.recorder, step, k, t, y, idid);
  };
  cellmodel::ProtocolOutcome outcome;
  try {
    outcome = cellmodel::simulate_protocol_cycle(
        settings, experiment, protocol, workspace, kParameters, x.data(),
        {step1.data(), step2.data(), step3.data(),
         simulated.before_discharge > 0 ? before.data() : nullptr,
         simulated.after_discharge > 0 ? after.data() : nullptr},
        records, {observe, &observer});
    // Also gives a code to the steps that stored no output, which the recorder never touched.
    for (int s = 0; s < cellmodel::kProtocolStepCount; ++s) {
      recorder.steps[s]->idid = outcome.idid[s];
    }
    simulation.failed_step = outcome.failed_step;
  } catch (const textio::FatalInputError&) {
    simulation.failed_step = observed_step;
  }
  // The call with which the rest after the discharge gave up stored no output.
  SimulatedStep& rest_after = simulation.rest_after_discharge;
  const auto reached_after =
      static_cast<std::size_t>(outcome.outputs[cellmodel::kRestAfterDischargeStep - 1]);
  // Times and states are cut together to keep kState values per time. If the recorder saw 9
  // outputs and the outcome counts 8, the ninth goes, and the records below cannot pick up its
  // voltage.
  if (rest_after.times.size() > reached_after) {
    rest_after.times.resize(reached_after);
    rest_after.states.resize(reached_after * kState);
  }

  const SimulatedStep& rest_before = simulation.rest_before_discharge;
  SimulatedRecords& before_records = simulation.rest_before_discharge_records;
  // Unlike the rest after the discharge, a record that this rest did not reach stays NaN and does
  // not repeat the last voltage.
  for (int k = 0; k < compared.before_discharge; ++k) {
    const auto at = static_cast<std::size_t>(k);
    before_records.times.push_back(protocol.before_discharge.times[at]);
    before_records.voltages.push_back(at < rest_before.times.size() ? voltage_of(rest_before, at)
                                                                    : kNaN);
  }
  // Beyond where the model gave out, the last voltage reached, as a record beyond any step's
  // end; nothing where the cycle failed before.
  double last = kNaN;
  if (simulation.failed_step == 0 && !simulation.discharge.times.empty()) {
    last = voltage_of(simulation.discharge, simulation.discharge.times.size() - 1);
  }
  SimulatedRecords& after_records = simulation.rest_after_discharge_records;
  // Three outputs for five compared records give the voltages of outputs 1, 2, 3, 3, 3. With no
  // outputs, each record takes the starting value of last. Outputs past the compared count stay
  // only in rest_after_discharge.
  for (int k = 0; k < compared.after_discharge; ++k) {
    const auto at = static_cast<std::size_t>(k);
    if (at < rest_after.times.size()) last = voltage_of(rest_after, at);
    after_records.times.push_back(protocol.after_discharge.times[at]);
    after_records.voltages.push_back(last);
  }
}

}  // namespace

CycleConditions conditions_of(const Experiment& experiment,
                              const IntegratorTolerances& tolerances) {
  CycleConditions conditions;
  conditions.current = experiment.current;
  conditions.charge_interval = experiment.charge_interval;
  conditions.discharge_interval = experiment.discharge_interval;
  // The count comes from the charge alone, and simulate applies it to the discharge as well.
  conditions.records = static_cast<int>(experiment.charge.size());
  conditions.outputs = experiment.outputs;
  conditions.tolerances = tolerances;
  conditions.protocol = experiment.protocol;
  return conditions;
}

// The order is charge, discharge, rest before the discharge, rest after it, which is not the order
// in time; values set against these must be laid out the same way. With 50 records and rests of 4
// and 6 there are 110 values. Entries can be NaN.
std::vector<double> Simulation::compared() const {
  std::vector<double> values = charge_records;
  values.insert(values.end(), discharge_records.begin(), discharge_records.end());
  for (const SimulatedRecords* rest :
       {&rest_before_discharge_records, &rest_after_discharge_records}) {
    values.insert(values.end(), rest->voltages.begin(), rest->voltages.end());
  }
  return values;
}

Simulation simulate(const Vector5& x, const CycleConditions& conditions) {
  // Has to come first: the record count is cast to an unsigned size below, where a negative one
  // would become huge.
  check(conditions);
  const cellmodel::IntegratorSettings settings{
      cellmodel::kDifferentialCount, cellmodel::kAlgebraicCount, conditions.tolerances.rtol,
      conditions.tolerances.atol};
  const int records = conditions.records;
  const cellmodel::ExperimentConditions experiment{
      conditions.current, conditions.charge_interval, conditions.discharge_interval,
      conditions.outputs == 0 ? records : conditions.outputs};

  Simulation simulation;
  // The order here is the model's step numbering, not time: the rest before the discharge is step
  // 4 although the discharge is step 3.
  Recorder recorder{{&simulation.charge, &simulation.hold, &simulation.discharge,
                     &simulation.rest_before_discharge, &simulation.rest_after_discharge}};
  if (conditions.protocol) {
    simulate_protocol(settings, experiment, x, records, *conditions.protocol, simulation, recorder);
  } else {
    const auto size = static_cast<std::size_t>(kState) * static_cast<std::size_t>(records);
    std::vector<double> step1(size), step2(size), step3(size);
    cellmodel::CycleWorkspace workspace;
    workspace.set_console_messages(false);
    workspace.continue_past_step_limit(true);
    int idid = 0;
    try {
      const cellmodel::CycleOutcome outcome = cellmodel::simulate_cycle_in_memory(
          settings, experiment, workspace, kParameters, x.data(), idid, step1.data(), step2.data(),
          step3.data(), records, {record, &recorder});
      for (int s = 0; s < 3; ++s) recorder.steps[s]->idid = outcome.idid[s];
    } catch (const textio::FatalInputError&) {
      // A step failed with a state that no hand-over carries (not finite): the cycle ends
      // there, the steps after it did not run, and each code the recorder saw stands.
    }
  }
  simulation.charge_records = records_of(simulation.charge, records);
  simulation.discharge_records = records_of(simulation.discharge, records);
  simulation.charge_times = record_times(conditions.charge_interval, records);
  simulation.discharge_times = record_times(conditions.discharge_interval, records);
  // Covers charge, hold and discharge only; a step without outputs ends at 0.
  for (int s = 0; s < 3; ++s) {
    const SimulatedStep& step = *recorder.steps[s];
    simulation.step_ends[static_cast<std::size_t>(s)] =
        step.times.empty() ? 0.0 : step.times.back();
  }
  return simulation;
}

Protocol read_protocol(const std::filesystem::path& file) {
  // A missing file and a text that cannot be read as a protocol both reach the caller as
  // std::invalid_argument; the refusal thrown inside the block is not caught here and passes
  // through unchanged.
  try {
    const std::optional<std::string> text =
        textio::read_existing_file(file, textio::unit::protocol);
    if (!text) refuse("cannot open file " + file.string() + ": it does not exist");
    return detail::to_experiment_protocol(estimation::read_protocol_text(*text, file.string()));
  } catch (const textio::FatalInputError& error) {
    throw std::invalid_argument(error.what());
  }
}

}  // namespace cellfit
