#include "cellfit/estimation/cycle_evaluator.hpp"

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

}  // namespace

struct CycleEvaluator::Impl {
  Impl(const cellmodel::IntegratorSettings& settings_, const Experiment& experiment_)
      : settings(settings_),
        experiment(experiment_),
        step1(static_cast<std::size_t>(detail::kRows * experiment_.ndata)),
        step2(step1.size()),
        step3(step1.size()) {}

  // One cycle at x into the outputs; false when a hand-over could not carry the state.
  bool simulate(const double* x) {
    ++simulations;
    const int ndata = experiment.ndata;
    detail::mark_unreached(step1.data(), step3.data(), ndata);
    observed_step = 0;
    observed_idid = 0;
    try {
      const cellmodel::CycleOutcome outcome = cellmodel::simulate_cycle_in_memory(
          settings, experiment.conditions, workspace, kParameterCount, x, idid, step1.data(),
          step2.data(), step3.data(), ndata, {observe, this});
      failure = {};
      for (int s = 0; s < 3; ++s) {
        if (outcome.idid[s] <= 0) {
          failure = {s + 1, outcome.idid[s]};
          break;
        }
      }
      return true;
    } catch (const textio::FatalInputError&) {
      // The step seen last left a state that the next one could not read back.
      failure = {observed_step, observed_idid};
      return false;
    }
  }

  static void observe(void* context, int step, int /*k*/, double /*t*/, const double* /*y*/,
                      int code) {
    auto& self = *static_cast<Impl*>(context);
    self.observed_step = step;
    self.observed_idid = code;
  }

  const cellmodel::IntegratorSettings settings;
  const Experiment experiment;
  cellmodel::CycleWorkspace workspace;
  std::vector<double> step1, step2, step3;
  int idid = 0;  // the code of the last integrator call, kept from cycle to cycle
  CycleFailure failure;
  long simulations = 0;
  int observed_step = 0;
  int observed_idid = 0;
};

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

CycleEvaluator::~CycleEvaluator() = default;
CycleEvaluator::CycleEvaluator(CycleEvaluator&&) noexcept = default;

int CycleEvaluator::residual_count() const {
  return 2 * impl_->experiment.ndata;
}

bool CycleEvaluator::residuals(const double* x, double* r) {
  Impl& d = *impl_;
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
  if (!d.simulate(x)) return detail::kPenalty;
  return detail::criterion(d.step1.data(), d.step3.data(), d.experiment.ndata,
                           d.experiment.measured, d.failure.step != 0 ? d.failure.idid : d.idid);
}

const CycleFailure& CycleEvaluator::last_failure() const {
  return impl_->failure;
}

long CycleEvaluator::simulations() const {
  return impl_->simulations;
}

void CycleEvaluator::set_console_messages(bool on) {
  impl_->workspace.set_console_messages(on);
}

}  // namespace cellfit::estimation
