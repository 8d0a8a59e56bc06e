#include <cstdio>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"
#include "simulate_step.hpp"

namespace cellfit::cellmodel {
namespace {

void run_cycle(int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
               int ndata, const CycleObserver& observer) {
  // The residuals read five parameters; missing ones read as zero.
  double parameters[kParameterCount] = {};
  for (int i = 0; i < nb && i < kParameterCount; ++i) parameters[i] = x[i];

  // Read at every call: a cycle owns nothing from one call to the next.
  const IntegratorSettings settings = read_integrator_settings();
  const ExperimentConditions conditions = read_experiment_conditions(ndata);

  // Every step runs, whatever the one before returned.
  const auto last_column = [](double* outputs, int stored) -> const double* {
    return stored > 0 ? outputs + (stored - 1) * kStateSize : nullptr;
  };
  detail::TransferFile charge(kChargeTransferFile, textio::unit::transfer_cv_write,
                              textio::unit::transfer_cv_read);
  detail::TransferFile hold(kHoldTransferFile, textio::unit::transfer_11_write,
                            textio::unit::transfer_11_read);
  const int stored1 = detail::simulate_step(1, settings, conditions, parameters, idid, step1,
                                            nullptr, nullptr, &charge, observer);
  const int stored2 = detail::simulate_step(2, settings, conditions, parameters, idid, step2,
                                            &charge, last_column(step1, stored1), &hold, observer);
  detail::simulate_step(3, settings, conditions, parameters, idid, step3, &hold,
                        last_column(step2, stored2), nullptr, observer);
}

void default_simulation(int nb, const double* x, int& idid, double* step1, double* step2,
                        double* step3, int ndata) {
  simulate_cycle(nb, x, idid, step1, step2, step3, ndata);
}

CycleSimulation installed_simulation = default_simulation;

}  // namespace

void simulate_cycle(int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
                    int ndata, const CycleObserver& observer) {
  try {
    run_cycle(nb, x, idid, step1, step2, step3, ndata, observer);
  } catch (...) {
    // The run ends here; the working directory keeps no state of the aborted cycle.
    remove_transfer_files();
    throw;
  }
}

void simulate_cycle(int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
                    int ndata) {
  simulate_cycle(nb, x, idid, step1, step2, step3, ndata, CycleObserver{});
}

CycleSimulation installed_cycle_simulation() {
  return installed_simulation;
}

ScopedCycleSimulation::ScopedCycleSimulation(CycleSimulation simulation)
    : previous_(installed_simulation) {
  installed_simulation = simulation;
}

ScopedCycleSimulation::~ScopedCycleSimulation() {
  installed_simulation = previous_;
}

}  // namespace cellfit::cellmodel
