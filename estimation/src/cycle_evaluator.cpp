/*
 * Simulates one experiment's cycle at a parameter vector and compares its voltages with the
 * measured ones, as a residual vector or as a single criterion. An experiment with a protocol goes
 * through simulate_protocol and protocol_residuals, one without through simulate. Both paths
 * refill the same output buffers and set `failure`, which last_failure() hands out. Because
 * buffers, workspaces and observer fields are reused from cycle to cycle, one evaluator must not
 * be used by two threads at once.
 */
#include "cellfit/estimation/cycle_evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "cellfit/textio.hpp"
#include "criterion.hpp"
#include "input_files.hpp"

namespace cellfit::estimation {
namespace {

[[noreturn]] void reject(const std::string& what) {
  throw std::invalid_argument("cycle evaluator: " + what);
}

// An experiment without a protocol gets a default record, so the sizes and counts below are formed
// the same way for both kinds.
cellmodel::RestRecords rest_records(const Experiment& experiment) {
  return experiment.protocol ? cellmodel::simulated_rest_records(*experiment.protocol)
                             : cellmodel::RestRecords{};
}

// The number of doubles in a buffer of `count` columns, each holding kRows state values.
std::size_t columns(int count) {
  return static_cast<std::size_t>(detail::kRows * count);
}

}  // namespace

// One residual per record for charge and for discharge, plus one per rest record: 100 records and
// 10 rest records give 210.
int residual_count(const Experiment& experiment) {
  return 2 * experiment.ndata + rest_records(experiment).total();
}

// The state behind an evaluator. Members are initialized in the order of their declaration, so
// `rests` must stay ahead of the rest buffers and step1 ahead of step2 and step3, which take their
// sizes from them.
struct CycleEvaluator::Impl {
  Impl(const cellmodel::IntegratorSettings& settings_, const Experiment& experiment_)
      : settings(settings_),
        experiment(experiment_),
        rests(rest_records(experiment_)),
        step1(columns(experiment_.ndata)),
        step2(step1.size()),
        step3(step1.size()),
        rest_before(columns(rests.before_discharge)),
        rest_after(columns(rests.after_discharge)),
        r(static_cast<std::size_t>(estimation::residual_count(experiment_))) {}

  // The measured cycle at x into the outputs; false when it failed.
  bool simulate_protocol(const double* x) {
    // Counted before the run, so failed cycles are included.
    ++simulations;
    // The buffers still hold the previous cycle; without the marks its voltages would pass for
    // this one's wherever a step ends early.
    detail::mark_unreached(step1.data(), step3.data(), experiment.ndata);
    observed_step = 0;
    observed_idid = 0;
    std::fill(std::begin(observed_time), std::end(observed_time), 0.0);
    try {
      protocol_outcome = cellmodel::simulate_protocol_cycle(
          settings, experiment.conditions, *experiment.protocol, protocol_workspace,
          kParameterCount, x,
          {step1.data(), step2.data(), step3.data(), rest_before.data(), rest_after.data()},
          experiment.ndata, {observe, this});
    } catch (const textio::FatalInputError&) {
      // The exception came before protocol_outcome was assigned, so it still describes an earlier
      // cycle. The step and code the observer saw last are used instead.
      failure = failure_of(observed_step, observed_idid);
      return false;
    }
    // failed_step counts from 1, with 0 for none, hence the index failed - 1 into the codes.
    const int failed = protocol_outcome.failed_step;
    failure = failed == 0 ? CycleFailure{} : failure_of(failed, protocol_outcome.idid[failed - 1]);
    return failed == 0;
  }

  // residuals() with a protocol.
  bool protocol_residuals(const double* x, double* out) {
    if (!simulate_protocol(x)) return false;
    // Without a first voltage the comparison would start from 0 V. `failure` keeps step 0 in this
    // case, since no integrator call failed.
    if (std::isnan(step1[detail::voltage_index(0)]) ||
        std::isnan(step3[detail::voltage_index(0)])) {
      return false;
    }
    const int ndata = experiment.ndata;
    double last_discharge = 0.0;
    detail::for_each_difference(step1.data(), step3.data(), ndata, experiment.measured,
                                [out, ndata](int i, double d1, double d3) {
                                  out[i] = d1;
                                  out[ndata + i] = d3;
                                });
    // The number of columns the discharge stored: with 80 of them, column 79 holds its end
    // voltage, the value the rest after it falls back on.
    const int discharged = protocol_outcome.outputs[2];
    last_discharge = step3[detail::voltage_index(discharged - 1)];
    const cellmodel::Protocol& protocol = *experiment.protocol;
    double* rest_r = out + 2 * ndata;
    // Compared column by column, without holding a last voltage as the rest after the discharge
    // does.
    for (int k = 0; k < rests.before_discharge; ++k) {
      const auto at = static_cast<std::size_t>(k);
      rest_r[k] = protocol.before_discharge.voltages[at] - rest_before[detail::voltage_index(k)];
    }
    rest_r += rests.before_discharge;
    const int reached = protocol_outcome.outputs[cellmodel::kRestAfterDischargeStep - 1];
    double last = last_discharge;
    for (int k = 0; k < rests.after_discharge; ++k) {
      // Records past the last column reached keep the last voltage: with 5 records and 3 columns,
      // records 3 and 4 are compared with column 2. When no column was reached, all are compared
      // with the end of the discharge.
      if (k < reached) last = rest_after[detail::voltage_index(k)];
      rest_r[k] = protocol.after_discharge.voltages[static_cast<std::size_t>(k)] - last;
    }
    return true;
  }

  // One cycle at x into the outputs; false when a hand-over could not carry the state.
  bool simulate(const double* x) {
    // A true return does not mean that every step succeeded: a step with a failing code is only
    // noted in `failure`, which callers must check as well.
    ++simulations;
    const int ndata = experiment.ndata;
    detail::mark_unreached(step1.data(), step3.data(), ndata);
    observed_step = 0;
    observed_idid = 0;
    std::fill(std::begin(observed_time), std::end(observed_time), 0.0);
    try {
      const cellmodel::CycleOutcome outcome = cellmodel::simulate_cycle_in_memory(
          settings, experiment.conditions, workspace, kParameterCount, x, idid, step1.data(),
          step2.data(), step3.data(), ndata, {observe, this});
      failure = {};
      // The first failed step wins, as later ones started from its bad state. Codes 1, -4, 1 give
      // step 2 with code -4, although the discharge itself ended well.
      for (int s = 0; s < 3; ++s) {
        if (outcome.idid[s] <= 0) {
          failure = failure_of(s + 1, outcome.idid[s]);
          break;
        }
      }
      return true;
    } catch (const textio::FatalInputError&) {
      // The step seen last left a state that the next one could not read back.
      failure = failure_of(observed_step, observed_idid);
      return false;
    }
  }

  // Steps 1 to 7 have a time slot; any other step is reported with time 0.
  CycleFailure failure_of(int step, int code) const {
    const bool seen = step > 0 && step < static_cast<int>(std::size(observed_time));
    return {step, code, seen ? observed_time[step] : 0.0};
  }

  // Static, because it is passed as a plain function with the Impl as its context. Each call
  // overwrites the one before, so the last integrator call is what remains when a cycle breaks
  // off.
  static void observe(void* context, int step, int /*k*/, double t, const double* /*y*/, int code) {
    auto& self = *static_cast<Impl*>(context);
    self.observed_step = step;
    self.observed_idid = code;
    if (step > 0 && step < static_cast<int>(std::size(self.observed_time))) {
      self.observed_time[step] = t;
    }
  }

  const cellmodel::IntegratorSettings settings;
  const Experiment experiment;
  const cellmodel::RestRecords rests;
  cellmodel::CycleWorkspace workspace;
  cellmodel::ProtocolWorkspace protocol_workspace;
  cellmodel::ProtocolOutcome protocol_outcome;
  std::vector<double> step1, step2, step3;
  std::vector<double> rest_before, rest_after;
  std::vector<double> r;  // the residuals of criterion() with a protocol
  int idid = 0;           // the code of the last integrator call, kept from cycle to cycle
  CycleFailure failure;
  long simulations = 0;
  int observed_step = 0;
  int observed_idid = 0;
  // Per step (1-based), the time its integrator last returned, for the report of a failure.
  double observed_time[8] = {};
};

// Throws std::invalid_argument for input the evaluator cannot work with. The checks come before
// Impl is built because ndata sizes its buffers.
CycleEvaluator::CycleEvaluator(const cellmodel::IntegratorSettings& settings,
                               const Experiment& experiment) {
  if (settings.n_diff != cellmodel::kDifferentialCount ||
      settings.n_alg != cellmodel::kAlgebraicCount) {
    reject("the equation counts are " + std::to_string(settings.n_diff) + " and " +
           std::to_string(settings.n_alg) + "; the cell model has 6 and 1");
  }
  if (experiment.ndata < detail::kMinRecords || experiment.ndata > kMaxRecords) {
    reject("the record count is " + std::to_string(experiment.ndata) + "; it must be between " +
           std::to_string(detail::kMinRecords) + " and " + std::to_string(kMaxRecords));
  }
  if (experiment.conditions.nout < 1 || experiment.conditions.nout > experiment.ndata) {
    reject("NOUT is " + std::to_string(experiment.conditions.nout) +
           "; it must be between 1 and the record count " + std::to_string(experiment.ndata));
  }
  impl_ = std::make_unique<Impl>(settings, experiment);
}

// Defined here, where Impl is complete, as std::unique_ptr needs the full type to delete it. A
// moved-from evaluator has no Impl and must not be asked for anything.
CycleEvaluator::~CycleEvaluator() = default;
CycleEvaluator::CycleEvaluator(CycleEvaluator&&) noexcept = default;

int CycleEvaluator::residual_count() const {
  return static_cast<int>(impl_->r.size());
}

// Fills r with all charge differences, then all discharge differences, then the rests if there is
// a protocol. The failure checks come before the first write on both paths.
bool CycleEvaluator::residuals(const double* x, double* r) {
  Impl& d = *impl_;
  if (d.experiment.protocol) return d.protocol_residuals(x, r);
  // Any failed step fails the cycle, not only the discharge's last call.
  if (!d.simulate(x) || d.idid <= 0 || d.failure.step != 0) return false;
  // A step that stored nothing (or only a state without a voltage) has nothing to compare.
  if (std::isnan(d.step1[detail::voltage_index(0)]) ||
      std::isnan(d.step3[detail::voltage_index(0)])) {
    return false;
  }
  const int ndata = d.experiment.ndata;
  detail::for_each_difference(d.step1.data(), d.step3.data(), ndata, d.experiment.measured,
                              [r, ndata](int i, double d1, double d3) {
                                r[i] = d1;
                                r[ndata + i] = d3;
                              });
  return true;
}

double CycleEvaluator::criterion(const double* x) {
  Impl& d = *impl_;
  if (d.experiment.protocol) {
    // The divisor below counts the rests too, so this path works on the full residual vector and
    // not on detail::criterion.
    if (!d.protocol_residuals(x, d.r.data())) return detail::kPenalty;
    // Summed as the specified criterion sums: record by record, charge before discharge.
    const int ndata = d.experiment.ndata;
    double sum = 0.0;
    for (int i = 0; i < ndata; ++i) {
      const double d1 = d.r[static_cast<std::size_t>(i)];
      const double d3 = d.r[static_cast<std::size_t>(ndata + i)];
      sum = d1 * d1 + sum + d3 * d3;
    }
    for (std::size_t i = static_cast<std::size_t>(2 * ndata); i < d.r.size(); ++i) {
      sum += d.r[i] * d.r[i];
    }
    // With 100 records and 10 rest records the divisor is 205; without rests it is the usual 2 *
    // ndata - 5.
    return sum / static_cast<double>(static_cast<int>(d.r.size()) - kParameterCount);
  }
  if (!d.simulate(x)) return detail::kPenalty;
  // A failed step's code takes precedence over the discharge's: a hold that ended with -4 gives
  // the penalty even if idid is 1.
  return detail::criterion(d.step1.data(), d.step3.data(), d.experiment.ndata,
                           d.experiment.measured, d.failure.step != 0 ? d.failure.idid : d.idid);
}

// The reference points into the evaluator, and the next cycle overwrites what it shows.
const CycleFailure& CycleEvaluator::last_failure() const {
  return impl_->failure;
}

long CycleEvaluator::simulations() const {
  return impl_->simulations;
}

// Set on both workspaces, so the switch holds whichever path the experiment takes.
void CycleEvaluator::continue_past_step_limit(bool on) {
  impl_->workspace.continue_past_step_limit(on);
  impl_->protocol_workspace.continue_past_step_limit(on);
}

void CycleEvaluator::set_console_messages(bool on) {
  impl_->workspace.set_console_messages(on);
  impl_->protocol_workspace.set_console_messages(on);
}

}  // namespace cellfit::estimation
