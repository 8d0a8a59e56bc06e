#include "simulate_step.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <string>

#include "cellfit/dae.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::cellmodel::detail {
namespace {

constexpr double kInitialStepSize = 0.01;  // RWORK(3), s
constexpr int kDifferentialCode = 2;       // IWORK(40 + i) of y1..y6
constexpr int kAlgebraicCode = -1;         // IWORK(40 + i) of y7
constexpr int kRootCount = 1;              // NRT
constexpr int kRootFound = 5;              // IDID

// The iteration matrix is computed by finite differences; this routine is never called.
void no_routine() {}

struct StepDefinition {
  dae::ResidualFunction residual;
  dae::RootFunction root;
};

constexpr StepDefinition kSteps[3] = {
    {residual_step1, root_step1},
    {residual_step2, root_step2},
    {residual_step3, root_step3},
};

}  // namespace

void prepare_step_work(const IntegratorSettings& settings, CycleWork& work) {
  const int neq = kStateSize;
  std::fill(work.info, work.info + dae::info::size, 0);
  dae::OneBased<int> info(work.info);
  info[dae::info::vector_tolerances] = 1;
  info[dae::info::initial_step_given] = 1;
  info[dae::info::initial_values] = 1;

  // Set afresh at every step: the integrator scales the tolerances when it returns IDID = -2.
  std::fill(work.rtol, work.rtol + neq, settings.relative_tolerance);
  std::fill(work.atol, work.atol + neq, settings.absolute_tolerance);
  std::fill(work.rwork, work.rwork + CycleWork::kLrw, 0.0);
  std::fill(work.iwork, work.iwork + CycleWork::kLiw, 0);
  dae::OneBased<double> rwork(work.rwork);
  dae::OneBased<int> iwork(work.iwork);
  rwork[dae::rw::step_size] = kInitialStepSize;
  for (int i = 1; i <= neq; ++i) {
    iwork[dae::iw::fixed_length + i] = i <= kDifferentialCount ? kDifferentialCode : kAlgebraicCode;
  }
  std::fill(work.yprime, work.yprime + neq, 1.0);
  work.continued_calls = 0;
}

bool resume_after_step_limit(int idid, CycleWork& work) {
  constexpr int kTooManySteps = -1;
  if (idid != kTooManySteps || !work.continue_past_step_limit ||
      work.continued_calls >= kContinuedCallsPerStep) {
    return false;
  }
  ++work.continued_calls;
  dae::OneBased<int> info(work.info);
  info[dae::info::task_state] = 1;
  return true;
}

int simulate_step(int step, const IntegratorSettings& settings,
                  const ExperimentConditions& conditions, double* parameters, int& idid,
                  double* outputs, HandOver read_from, const double* previous_state,
                  HandOver write_to, CycleWork& work, const CycleObserver& observer) {
  const StepDefinition& def = kSteps[step - 1];
  const int neq = settings.n_diff + settings.n_alg;
  // More than the integrator needs for these options (NEQ^2 + 9 NEQ + 3 NRT + 60 and
  // 2 NEQ + 40).
  const int lrw = 2 * neq * (neq + 10) + 126;
  const int liw = 3 * neq + 40;
  assert(neq == kStateSize && lrw == CycleWork::kLrw && liw == CycleWork::kLiw);

  prepare_step_work(settings, work);
  int* info_array = work.info;
  dae::OneBased<int> info(info_array);
  double* y = work.y;
  double* yprime = work.yprime;
  if (!read_from.present()) {
    for (int i = 0; i < kStateSize; ++i) y[i] = kInitialState[i];
  } else {
    // Should the transfer file be missing or end before seven values (possible only when it
    // was removed or damaged from outside between the steps), the step starts from what the
    // step before stored last, with the y7 that the file would have carried.
    const double* start = previous_state != nullptr ? previous_state : kInitialState;
    for (int i = 0; i < kStateSize; ++i) y[i] = start[i];
    y[6] = step == 2 ? conditions.current : kHoldVoltage;
    if (read_from.file != nullptr) {
      read_from.file->take_state(y);
    } else {
      read_from.memory->take_state(y);
    }
  }

  ModelData model{conditions.current};
  int idata[1] = {0};
  int rootflags[kRootCount] = {0};
  const int nrt = kRootCount;
  const double interval = step == 3 ? conditions.discharge_interval : conditions.charge_interval;

  std::string& text = work.text;
  std::string& last_line = work.last_line;
  last_line.clear();
  if (step == 1) {
    const std::array<textio::WriteItem, 1> item = {conditions.current};
    textio::append_free_format(last_line, item);
  } else if (step == 2) {
    const std::array<textio::WriteItem, 1> item = {1.7f};
    textio::append_free_format(last_line, item);
  }

  if (observer.callback != nullptr) observer.callback(observer.context, step, 0, 0.0, y, idid);

  double t = 0.0;
  double tout = 0.0;
  int stored = 0;
  for (int k = 1; k <= conditions.nout; ++k) {
    // Repeated addition, so that the output times are the sums the measurement was taken at.
    tout = tout + interval;
    do {
      dae::dae_integrate(def.residual, neq, t, y, yprime, tout, info_array, work.rtol, work.atol,
                         idid, work.rwork, lrw, work.iwork, liw, parameters, idata, no_routine,
                         no_routine, &model, no_routine, no_routine, no_routine, no_routine,
                         def.root, nrt, rootflags, work.dae);
    } while (resume_after_step_limit(idid, work));
    double* column = outputs + static_cast<std::ptrdiff_t>(k - 1) * kStateSize;
    for (int i = 0; i < kStateSize; ++i) column[i] = y[i];
    stored = k;

    // Step 1 hands on the applied current as the first value of step 2's current y7; step 2
    // hands on the held voltage, as a single-precision item. That seventh value fills the
    // third line alone (six fields of 24 columns leave no room for it in 80), so its line is
    // the same at every output and is formatted once per step.
    if (write_to.file != nullptr) {
      text.clear();
      append_transfer_text(text, y, last_line);
      write_to.file->write(text);
    } else if (write_to.memory != nullptr) {
      // Only the latest output is ever read, so it is formatted when it is taken.
      write_to.memory->write(y, last_line);
    }
    if (observer.callback != nullptr) {
      observer.callback(observer.context, step, k, t, y, idid);
    }

    if (idid == kRootFound) break;
    if (idid <= 0) {
      if (work.print_failures) {
        textio::free_format_write(textio::console(), {static_cast<std::int32_t>(idid)});
      }
      break;
    }
  }
  return stored;
}

}  // namespace cellfit::cellmodel::detail
