/*
 * Simulates one measured charge/discharge cycle as a chain of three to five steps: charge, voltage
 * hold, an optional rest, discharge and a second optional rest. The caller's protocol and
 * conditions become a table of step descriptions, and a second table puts them in running order
 * with the hand-overs that link them. Each step leaves its end state in an in-memory transfer,
 * which the next one takes as its start, so the steps cannot be reordered or skipped without
 * rewiring these links. The loop stops at the first step whose IDID is not positive and reports
 * how far the cycle came. All steps share the integrator work of one workspace, so two simulations
 * must not use the same workspace at once.
 */
#include "cellfit/cellmodel/protocol_cycle.hpp"

#include <stdexcept>
#include <string>

#include "cellfit/textio.hpp"
#include "cycle_work.hpp"
#include "memory_transfer.hpp"
#include "protocol_step.hpp"

namespace cellfit::cellmodel {

// The work of the steps and the hand-overs between them, named after the transfer files the
// specified cycle's hand-overs would be (the rests' after the file they stand in for).
struct ProtocolWorkspace::Impl {
  detail::CycleWork work;
  detail::MemoryTransfer charge{kChargeTransferFile, textio::unit::transfer_cv_read};
  detail::MemoryTransfer hold{kHoldTransferFile, textio::unit::transfer_11_read};
  // Sharing a file name and unit with `hold` causes no clash: the state is kept in memory, and the
  // name and unit serve only to report text that cannot be read.
  detail::MemoryTransfer rest{kHoldTransferFile, textio::unit::transfer_11_read};
  detail::MemoryTransfer discharge{kHoldTransferFile, textio::unit::transfer_11_read};
};

namespace {

// The specified cycle compares its step ends with single-precision constants; measured limits
// are compared the same way, so that the specified limits give the specified cycle.
double single_precision(double value) {
  // For example, 0.8 becomes about 0.800000012, while 1.5 is exact in both precisions and stays as
  // it is.
  return static_cast<double>(static_cast<float>(value));
}

// Counts the leading records only, up to the first time beyond `limit`, so the times must ascend.
// With times 10, 20, 30 a limit of 20 gives 2, and a limit of 5 gives 0.
int records_up_to(const Rest& rest, double limit) {
  int count = 0;
  while (count < static_cast<int>(rest.times.size()) &&
         rest.times[static_cast<std::size_t>(count)] <= limit) {
    ++count;
  }
  return count;
}

}  // namespace

const char* protocol_step_name(int step) {
  constexpr const char* kNames[kProtocolStepCount] = {"charge", "voltage hold", "discharge",
                                                      "rest before the discharge",
                                                      "rest after the discharge"};
  return step >= 1 && step <= kProtocolStepCount ? kNames[step - 1] : "no step";
}

RestRecords simulated_rest_records(const Protocol& protocol) {
  RestRecords records;
  records.before_discharge = static_cast<int>(protocol.before_discharge.times.size());
  records.after_discharge =
      records_up_to(protocol.after_discharge, protocol.rest_after_discharge_limit);
  return records;
}

ProtocolOutcome simulate_protocol_cycle(const IntegratorSettings& settings,
                                        const ExperimentConditions& conditions,
                                        const Protocol& protocol, ProtocolWorkspace& workspace,
                                        int nb, const double* x, const ProtocolOutputs& outputs,
                                        int ndata, const CycleObserver& observer) {
  detail::check_cycle_inputs("protocol cycle", settings, conditions, ndata);
  ProtocolWorkspace::Impl& w = *workspace.impl_;
  w.charge.clear();
  w.hold.clear();
  w.rest.clear();
  w.discharge.clear();

  // Parameters beyond `nb` stay zero, and values beyond kParameterCount are ignored.
  double parameters[kParameterCount] = {};
  for (int i = 0; i < nb && i < kParameterCount; ++i) parameters[i] = x[i];
  const double current = conditions.current;
  // The hold keeps the voltage in full double precision; only the limit that ends the charge is
  // rounded to single.
  const double hold_voltage = protocol.charge_end_voltage;
  const RestRecords rests = simulated_rest_records(protocol);

  using detail::ProtocolStepKind;
  // Indexed by step number minus one, not by running order, as are the outcome's arrays below.
  detail::ProtocolStep steps[kProtocolStepCount];
  steps[0] = {1,
              ProtocolStepKind::charge,
              {{current}, hold_voltage, single_precision(protocol.charge_end_voltage)},
              conditions.charge_interval,
              nullptr,
              conditions.nout,
              0.0};
  steps[1] = {2,
              ProtocolStepKind::hold,
              {{current}, hold_voltage, single_precision(protocol.hold_end_current)},
              conditions.charge_interval,
              nullptr,
              conditions.nout,
              0.0};
  steps[2] = {3,
              ProtocolStepKind::discharge,
              {{current}, hold_voltage, single_precision(protocol.discharge_end_voltage)},
              conditions.discharge_interval,
              nullptr,
              conditions.nout,
              0.0};
  // The rests carry zero current and a list of record times in place of an output interval. The
  // list points into `protocol`, so it must stay unchanged during the run.
  steps[3] = {kRestBeforeDischargeStep,
              ProtocolStepKind::rest,
              {{0.0}, hold_voltage, 0.0},
              0.0,
              protocol.before_discharge.times.data(),
              rests.before_discharge,
              protocol.before_discharge.duration};
  steps[4] = {kRestAfterDischargeStep,
              ProtocolStepKind::rest,
              {{0.0}, hold_voltage, 0.0},
              0.0,
              protocol.after_discharge.times.data(),
              rests.after_discharge,
              0.0};

  // The first rest depends on its duration, so it runs even with no records to output; the second
  // runs only if at least one record lies within its limit.
  const bool rest_before = protocol.before_discharge.duration > 0.0;
  const bool rest_after = rests.after_discharge > 0;
  // The order the cycler ran them in, each with the hand-overs it reads and writes.
  struct Run {
    const detail::ProtocolStep* step;
    double* outputs;
    detail::MemoryTransfer* read_from;
    detail::MemoryTransfer* write_to;
  };
  Run order[kProtocolStepCount];
  int runs = 0;
  order[runs++] = {&steps[0], outputs.charge, nullptr, &w.charge};
  order[runs++] = {&steps[1], outputs.hold, &w.charge, &w.hold};
  if (rest_before) order[runs++] = {&steps[3], outputs.rest_before_discharge, &w.hold, &w.rest};
  // Taking a state also empties its transfer, so the discharge must read from whichever step ran
  // just before it: the rest if there is one, otherwise the hold.
  order[runs++] = {&steps[2], outputs.discharge, rest_before ? &w.rest : &w.hold,
                   rest_after ? &w.discharge : nullptr};
  if (rest_after) order[runs++] = {&steps[4], outputs.rest_after_discharge, &w.discharge, nullptr};

  ProtocolOutcome outcome;
  int idid = 0;
  for (int r = 0; r < runs; ++r) {
    const Run& run = order[r];
    const int s = run.step->number - 1;
    // The model leaving its range in the rest after the discharge is foreseen, not a failure
    // to report.
    const bool quiet = run.step->number == kRestAfterDischargeStep;
    // The caller's console settings are saved here and put back after the step, so that silencing
    // the last rest does not carry over into the next cycle.
    const bool print_messages = w.work.dae.messages.print;
    const bool print_failures = w.work.print_failures;
    if (quiet) w.work.dae.messages.print = w.work.print_failures = false;
    outcome.outputs[s] =
        detail::run_protocol_step(*run.step, settings, parameters, idid, run.outputs, run.read_from,
                                  run.write_to, w.work, observer);
    w.work.dae.messages.print = print_messages;
    w.work.print_failures = print_failures;
    outcome.idid[s] = idid;
    if (idid > 0) continue;
    if (run.step->number == kRestAfterDischargeStep) {
      // The model leaving its range: the column of the call that gave up is no output.
      outcome.left_range = true;
      // With 5 outputs counted when the call gave up, 4 remain; the check keeps a count of zero
      // from going negative.
      outcome.outputs[s] = outcome.outputs[s] > 0 ? outcome.outputs[s] - 1 : 0;
      break;
    }
    // A failure in any other step ends the cycle, since the steps after it would have no valid
    // start state.
    outcome.failed_step = run.step->number;
    break;
  }
  return outcome;
}

void ProtocolWorkspace::continue_past_step_limit(bool on) {
  // Stays in force for later cycles run with this workspace, until it is changed.
  impl_->work.continue_past_step_limit = on;
}

void ProtocolWorkspace::set_console_messages(bool on) {
  impl_->work.dae.messages.print = on;
  impl_->work.print_failures = on;
}

ProtocolWorkspace::ProtocolWorkspace() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because the unique_ptr must be able to delete it. A
// workspace that was moved from owns no Impl and must be assigned a new one before further use.
ProtocolWorkspace::~ProtocolWorkspace() = default;
ProtocolWorkspace::ProtocolWorkspace(ProtocolWorkspace&&) noexcept = default;
ProtocolWorkspace& ProtocolWorkspace::operator=(ProtocolWorkspace&&) noexcept = default;

}  // namespace cellfit::cellmodel
