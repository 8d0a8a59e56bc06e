// The cycle evaluator over the file-based simulation of the working directory: every cycle
// goes through the transfer files there and reads the integrator settings and conditions
// again, so all objects of the process take turns on one lock.
#include "cellfit/estimation/cycle_evaluator.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

namespace cellfit::estimation {
namespace {

constexpr double kPenalty = 1.0e13;
constexpr int kRows = cellmodel::kStateSize;
constexpr int kVoltageRow = 7;

std::mutex& working_directory_lock() {
  static std::mutex lock;
  return lock;
}

// Keeps the first failed integrator call of the cycle.
void note_failure(void* context, int step, int k, double /*t*/, const double* /*y*/, int idid) {
  auto& failure = *static_cast<CycleFailure*>(context);
  if (k > 0 && idid <= 0 && failure.step == 0) failure = CycleFailure{step, idid};
}

}  // namespace

struct CycleEvaluator::Impl {
  Experiment experiment;
  std::vector<double> step1, step2, step3;
  int idid = 0;
  CycleFailure failure;
  long simulations = 0;

  // Simulates the cycle; false when the discharge's last call failed or a compared step
  // stored nothing. On success r holds the residuals.
  bool simulate(const double* x, double* r) {
    const int ndata = experiment.ndata;
    for (int i = 0; i < ndata; ++i) {
      const std::size_t voltage = static_cast<std::size_t>(i) * kRows + (kVoltageRow - 1);
      step1[voltage] = std::numeric_limits<double>::quiet_NaN();
      step3[voltage] = std::numeric_limits<double>::quiet_NaN();
    }
    failure = CycleFailure{};
    {
      const std::lock_guard<std::mutex> hold(working_directory_lock());
      cellmodel::simulate_cycle(kParameterCount, x, idid, step1.data(), step2.data(), step3.data(),
                                ndata, cellmodel::CycleObserver{note_failure, &failure});
    }
    ++simulations;
    if (idid <= 0 || std::isnan(step1[kVoltageRow - 1]) || std::isnan(step3[kVoltageRow - 1]))
      return false;
    double last1 = 0.0;
    double last3 = 0.0;
    for (int i = 0; i < ndata; ++i) {
      const std::size_t voltage = static_cast<std::size_t>(i) * kRows + (kVoltageRow - 1);
      if (!std::isnan(step1[voltage])) last1 = step1[voltage];
      if (!std::isnan(step3[voltage])) last3 = step3[voltage];
      r[i] = experiment.measured.record[i][0] - last1;
      r[ndata + i] = experiment.measured.record[i][1] - last3;
    }
    return true;
  }
};

CycleEvaluator::CycleEvaluator(const cellmodel::IntegratorSettings& /*settings*/,
                               const Experiment& experiment)
    : impl_(std::make_unique<Impl>()) {
  impl_->experiment = experiment;
  const auto size = static_cast<std::size_t>(kRows) * static_cast<std::size_t>(experiment.ndata);
  impl_->step1.assign(size, 0.0);
  impl_->step2.assign(size, 0.0);
  impl_->step3.assign(size, 0.0);
}

CycleEvaluator::~CycleEvaluator() = default;
CycleEvaluator::CycleEvaluator(CycleEvaluator&&) noexcept = default;

int CycleEvaluator::residual_count() const {
  return 2 * impl_->experiment.ndata;
}

bool CycleEvaluator::residuals(const double* x, double* r) {
  return impl_->simulate(x, r);
}

double CycleEvaluator::criterion(const double* x) {
  const int ndata = impl_->experiment.ndata;
  std::vector<double> r(2 * static_cast<std::size_t>(ndata));
  if (!impl_->simulate(x, r.data())) return kPenalty;
  double sum = 0.0;
  for (int i = 0; i < ndata; ++i) sum = r[i] * r[i] + sum + r[ndata + i] * r[ndata + i];
  return sum / static_cast<double>(2 * ndata - 5);
}

const CycleFailure& CycleEvaluator::last_failure() const {
  return impl_->failure;
}

long CycleEvaluator::simulations() const {
  return impl_->simulations;
}

}  // namespace cellfit::estimation
