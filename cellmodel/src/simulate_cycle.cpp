/*
 * Simulates a charge, a voltage hold and a discharge for one parameter set, keeping for each step
 * the number of columns stored and the last integrator code. The file-based and in-memory entry
 * points share one step sequence and differ in what carries the state between steps: transfer
 * files in the working directory, or buffers kept in the caller's workspace. An exception ends the
 * cycle early, and the file-based route then deletes its transfer files before passing it on.
 */
#include <cstdio>
#include <stdexcept>
#include <string>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"
#include "cycle_work.hpp"
#include "simulate_step.hpp"

namespace cellfit::cellmodel {
namespace {

// The three steps, every one whatever the one before returned, each handing its state to the
// next through `charge` and `hold`.
CycleOutcome run_steps(const IntegratorSettings& settings, const ExperimentConditions& conditions,
                       int nb, const double* x, int& idid, double* step1, double* step2,
                       double* step3, detail::HandOver charge, detail::HandOver hold,
                       detail::CycleWork& work, const CycleObserver& observer) {
  // The residuals read five parameters; missing ones read as zero.
  double parameters[kParameterCount] = {};
  // Values of x past kParameterCount are ignored. The copy also keeps the caller's x out of reach
  // of the steps, which take a non-const pointer.
  for (int i = 0; i < nb && i < kParameterCount; ++i) parameters[i] = x[i];

  // With 3 columns stored this points at outputs + 14, the third column. Null, when none was
  // stored, makes simulate_step fall back to kInitialState.
  const auto last_column = [](double* outputs, int stored) -> const double* {
    return stored > 0 ? outputs + (stored - 1) * kStateSize : nullptr;
  };
  CycleOutcome outcome;
  outcome.outputs[0] = detail::simulate_step(1, settings, conditions, parameters, idid, step1, {},
                                             nullptr, charge, work, observer);
  // Saved at once because the next step overwrites idid; the caller's own variable ends up with
  // the discharge's code.
  outcome.idid[0] = idid;
  outcome.outputs[1] =
      detail::simulate_step(2, settings, conditions, parameters, idid, step2, charge,
                            last_column(step1, outcome.outputs[0]), hold, work, observer);
  outcome.idid[1] = idid;
  outcome.outputs[2] =
      detail::simulate_step(3, settings, conditions, parameters, idid, step3, hold,
                            last_column(step2, outcome.outputs[1]), {}, work, observer);
  outcome.idid[2] = idid;
  return outcome;
}

void run_cycle(const IntegratorSettings& settings, const ExperimentConditions& conditions, int nb,
               const double* x, int& idid, double* step1, double* step2, double* step3,
               const CycleObserver& observer) {
  detail::CycleWork work;
  detail::TransferFile charge(kChargeTransferFile, textio::unit::transfer_cv_write,
                              textio::unit::transfer_cv_read);
  detail::TransferFile hold(kHoldTransferFile, textio::unit::transfer_11_write,
                            textio::unit::transfer_11_read);
  run_steps(settings, conditions, nb, x, idid, step1, step2, step3, {&charge, nullptr},
            {&hold, nullptr}, work, observer);
}

// Runs `cycle`; should it throw, the run ends there, and the working directory keeps no state
// of the aborted cycle.
template <class Cycle>
void without_transfer_files_left_on_error(const Cycle& cycle) {
  try {
    cycle();
  } catch (...) {
    // Unwinding has already closed the descriptors through the TransferFile destructors, but those
    // leave the files on disk. A normal run needs no removal here, since taking a state deletes
    // its file.
    remove_transfer_files();
    throw;
  }
}

}  // namespace

void simulate_cycle(const IntegratorSettings& settings, const ExperimentConditions& conditions,
                    int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
                    int ndata, const CycleObserver& observer) {
  // Checked outside the guard, so rejected arguments leave existing transfer files untouched.
  detail::check_cycle_inputs("cycle simulation", settings, conditions, ndata);
  without_transfer_files_left_on_error(
      [&] { run_cycle(settings, conditions, nb, x, idid, step1, step2, step3, observer); });
}

void simulate_cycle(const IntegratorSettings& settings, const ExperimentConditions& conditions,
                    int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
                    int ndata) {
  simulate_cycle(settings, conditions, nb, x, idid, step1, step2, step3, ndata, CycleObserver{});
}

void simulate_cycle(int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
                    int ndata, const CycleObserver& observer) {
  without_transfer_files_left_on_error([&] {
    // Read at every call: a cycle owns nothing from one call to the next.
    const IntegratorSettings settings = read_integrator_settings();
    // Read inside the guard, so a rejected input file also clears transfer files left in the
    // directory. The reader itself limits NOUT to 1..ndata.
    const ExperimentConditions conditions = read_experiment_conditions(ndata);
    run_cycle(settings, conditions, nb, x, idid, step1, step2, step3, observer);
  });
}

void simulate_cycle(int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
                    int ndata) {
  simulate_cycle(nb, x, idid, step1, step2, step3, ndata, CycleObserver{});
}

CycleOutcome simulate_cycle_in_memory(const IntegratorSettings& settings,
                                      const ExperimentConditions& conditions,
                                      CycleWorkspace& workspace, int nb, const double* x, int& idid,
                                      double* step1, double* step2, double* step3, int ndata,
                                      const CycleObserver& observer) {
  detail::check_cycle_inputs("cycle simulation", settings, conditions, ndata);
  CycleWorkspace::Impl& w = *workspace.impl_;
  // Nothing is carried over from an earlier cycle, as no transfer file is.
  w.charge.clear();
  // A step that stores no output writes nothing, and the next would otherwise start from the
  // previous cycle's state.
  w.hold.clear();
  return run_steps(settings, conditions, nb, x, idid, step1, step2, step3, {nullptr, &w.charge},
                   {nullptr, &w.hold}, w.work, observer);
}

// Lets a step resume after IDID = -1, at most kContinuedCallsPerStep times. The setting outlasts a
// cycle; prepare_step_work resets only the count.
void CycleWorkspace::continue_past_step_limit(bool on) {
  impl_->work.continue_past_step_limit = on;
}

// Two sources print: the integrator itself and the step that reports a failing IDID. Both switches
// must change together to silence a run.
void CycleWorkspace::set_console_messages(bool on) {
  impl_->work.dae.messages.print = on;
  impl_->work.print_failures = on;
}

CycleWorkspace::CycleWorkspace() : impl_(std::make_unique<Impl>()) {}
CycleWorkspace::~CycleWorkspace() = default;
// A moved-from workspace has no Impl and may only be destroyed or assigned to, as the other
// members dereference impl_ unchecked.
CycleWorkspace::CycleWorkspace(CycleWorkspace&&) noexcept = default;
CycleWorkspace& CycleWorkspace::operator=(CycleWorkspace&&) noexcept = default;

}  // namespace cellfit::cellmodel

namespace cellfit::cellmodel::detail {

void check_cycle_inputs(const char* what, const IntegratorSettings& settings,
                        const ExperimentConditions& conditions, int ndata) {
  // simulate_step merely asserts that these counts match the fixed work arrays: 6 + 1 gives 2 * 7
  // * 17 + 126 = 364 reals.
  if (settings.n_diff != kDifferentialCount || settings.n_alg != kAlgebraicCount) {
    throw std::invalid_argument(std::string(what) + ": the equation counts are " +
                                std::to_string(settings.n_diff) + " and " +
                                std::to_string(settings.n_alg) + "; the cell model has 6 and 1");
  }
  // Output k fills column k - 1, so NOUT equal to ndata still fits. A count below 1 passes, and
  // the steps then store nothing.
  if (conditions.nout > ndata) {
    throw std::invalid_argument(std::string(what) + ": NOUT " + std::to_string(conditions.nout) +
                                " exceeds the " + std::to_string(ndata) + " output columns");
  }
}

}  // namespace cellfit::cellmodel::detail
