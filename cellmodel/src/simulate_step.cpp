#include "simulate_step.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cellfit/dae.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::cellmodel::detail {
namespace {

// Step 1 starts from a nearly uncharged cell: almost all of each pair in the discharged
// member, equal proton amounts; y7 = 1.1 V is only a first guess of the voltage.
constexpr double kInitialState[kStateSize] = {0.001, 93.9, 99.9, 0.001, 8000.0, 8000.0, 1.1};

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

int simulate_step(int step, const IntegratorSettings& settings,
                  const ExperimentConditions& conditions, double* parameters, int& idid,
                  double* outputs, TransferFile* read_from, const double* previous_state,
                  TransferFile* write_to, const CycleObserver& observer) {
  const StepDefinition& def = kSteps[step - 1];
  const int neq = settings.n_diff + settings.n_alg;
  // More than the integrator needs for these options (NEQ^2 + 9 NEQ + 3 NRT + 60 and
  // 2 NEQ + 40).
  const int lrw = 2 * neq * (neq + 10) + 126;
  const int liw = 3 * neq + 40;

  int info_array[dae::info::size] = {};
  dae::OneBased<int> info(info_array);
  info[dae::info::vector_tolerances] = 1;
  info[dae::info::initial_step_given] = 1;
  info[dae::info::initial_values] = 1;

  std::vector<double> rtol(static_cast<std::size_t>(neq), settings.relative_tolerance);
  std::vector<double> atol(static_cast<std::size_t>(neq), settings.absolute_tolerance);
  std::vector<double> rwork_array(static_cast<std::size_t>(lrw), 0.0);
  std::vector<int> iwork_array(static_cast<std::size_t>(liw), 0);
  dae::OneBased<double> rwork(rwork_array.data());
  dae::OneBased<int> iwork(iwork_array.data());
  rwork[dae::rw::step_size] = kInitialStepSize;
  for (int i = 1; i <= neq; ++i) {
    iwork[dae::iw::fixed_length + i] = i <= settings.n_diff ? kDifferentialCode : kAlgebraicCode;
  }

  std::vector<double> y(static_cast<std::size_t>(neq), 0.0);
  std::vector<double> yprime(static_cast<std::size_t>(neq), 1.0);
  if (read_from == nullptr) {
    for (int i = 0; i < kStateSize; ++i) y[static_cast<std::size_t>(i)] = kInitialState[i];
  } else {
    // Should the transfer file be missing or end before seven values (possible only when it
    // was removed or damaged from outside between the steps), the step starts from what the
    // step before stored last, with the y7 that the file would have carried.
    const double* start = previous_state != nullptr ? previous_state : kInitialState;
    for (int i = 0; i < kStateSize; ++i) y[static_cast<std::size_t>(i)] = start[i];
    y[6] = step == 2 ? conditions.current : kHoldVoltage;
    read_from->take_state(y.data());
  }

  ModelData model{conditions.current};
  int idata[1] = {0};
  int rootflags[kRootCount] = {0};
  const int nrt = kRootCount;
  const double interval = step == 3 ? conditions.discharge_interval : conditions.charge_interval;

  std::string text;
  text.reserve(256);
  std::string last_line;
  if (step == 1) {
    const std::array<textio::WriteItem, 1> item = {conditions.current};
    textio::append_free_format(last_line, item);
  } else if (step == 2) {
    const std::array<textio::WriteItem, 1> item = {1.7f};
    textio::append_free_format(last_line, item);
  }

  if (observer.callback != nullptr)
    observer.callback(observer.context, step, 0, 0.0, y.data(), idid);

  double t = 0.0;
  double tout = 0.0;
  int stored = 0;
  for (int k = 1; k <= conditions.nout; ++k) {
    // Repeated addition, so that the output times are the sums the measurement was taken at.
    tout = tout + interval;
    dae::dae_integrate(def.residual, neq, t, y.data(), yprime.data(), tout, info_array, rtol.data(),
                       atol.data(), idid, rwork_array.data(), lrw, iwork_array.data(), liw,
                       parameters, idata, no_routine, no_routine, &model, no_routine, no_routine,
                       no_routine, no_routine, def.root, nrt, rootflags);
    double* column = outputs + static_cast<std::ptrdiff_t>(k - 1) * kStateSize;
    for (int i = 0; i < kStateSize; ++i) column[i] = y[static_cast<std::size_t>(i)];
    stored = k;

    if (write_to != nullptr) {
      // Step 1 hands on the applied current as the first value of step 2's current y7; step
      // 2 hands on the held voltage, as a single-precision item. That seventh value fills
      // the third line alone (six fields of 24 columns leave no room for it in 80), so its
      // line is the same at every output and is formatted once per step.
      text.clear();
      const std::array<textio::WriteItem, 6> items = {y[0], y[1], y[2], y[3], y[4], y[5]};
      textio::append_free_format(text, items);
      text.append(last_line);
      write_to->write(text);
    }
    if (observer.callback != nullptr) {
      observer.callback(observer.context, step, k, t, y.data(), idid);
    }

    if (idid == kRootFound) break;
    if (idid <= 0) {
      textio::free_format_write(textio::console(), {static_cast<std::int32_t>(idid)});
      break;
    }
  }
  return stored;
}

}  // namespace cellfit::cellmodel::detail
