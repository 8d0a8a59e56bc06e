/*
 * Builds the fit problem from the input files and turns a parameter vector into residuals and a
 * criterion. read_problem assembles the Problem, and check_guess tries its guess on a fresh
 * evaluator per experiment. ResidualModel runs its evaluators in list order and writes their
 * residuals back to back. criterion_of and experiment_fit read a vector of 2 * ndata values per
 * experiment, charge before discharge, so both depend on the same layout.
 */
#include "cellfit/least_squares/problem.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "cellfit/textio.hpp"

namespace cellfit::least_squares {

int Problem::residual_count() const {
  int count = 0;
  for (const auto& e : experiments) count += 2 * e.ndata;
  return count;
}

Problem read_problem(std::vector<std::string>& notices) {
  Problem problem;
  estimation::Experiment experiment;
  const std::string padding = estimation::read_voltage_data(experiment.ndata, experiment.measured);
  int nb = 0;
  estimation::read_bounds(nb, problem.lower, problem.upper);
  estimation::read_guess(nb, problem.guess);
  problem.settings = cellmodel::read_integrator_settings();
  // The conditions are read against ndata, so the voltage data must have been read before them.
  experiment.conditions = cellmodel::read_experiment_conditions(experiment.ndata);
  problem.experiments.push_back(experiment);

  // Notices are appended only after all the files have been read, so a read that throws leaves the
  // caller's list as it was.
  if (!padding.empty()) notices.push_back(padding);
  for (std::string& line :
       estimation::clip_guess_to_bounds(nb, problem.guess, problem.lower, problem.upper)) {
    notices.push_back(std::move(line));
  }
  if (std::string warning = cellmodel::tolerance_warning(problem.settings); !warning.empty()) {
    notices.push_back(std::move(warning));
  }
  return problem;
}

void check_guess(const Problem& problem) {
  std::vector<double> r;
  for (const auto& experiment : problem.experiments) {
    estimation::CycleEvaluator evaluator(problem.settings, experiment);
    r.resize(static_cast<std::size_t>(evaluator.residual_count()));
    if (evaluator.residuals(problem.guess, r.data())) continue;

    const std::string which =
        problem.experiments.size() == 1 ? "" : " of experiment " + experiment.directory;
    std::string report = "The cycle" + which + " cannot be simulated at the guess of guess.txt, " +
                         "so there is nothing to fit from: ";
    const estimation::CycleFailure& failure = evaluator.last_failure();
    // Step 0 is what the evaluator leaves when the integrator codes were good but the charge or
    // discharge has no first voltage, so there is no step to name.
    if (failure.step == 0) {
      report += "a step stored no output";
    } else {
      constexpr const char* kStepNames[3] = {"charge", "voltage hold", "discharge"};
      report += "step " + std::to_string(failure.step) + " (" + kStepNames[failure.step - 1] +
                ") failed with integrator code " + std::to_string(failure.idid);
    }
    throw estimation::RunError(report + ". Check the guess and the tolerances of " +
                               cellmodel::kDaeInputFile + ".");
  }
}

ResidualModel::ResidualModel(const Problem& problem) {
  evaluators_.reserve(problem.experiments.size());
  for (const auto& e : problem.experiments) {
    // The evaluator keeps its own copy of the settings and the experiment.
    evaluators_.emplace_back(problem.settings, e);
    count_ += evaluators_.back().residual_count();
  }
}

bool ResidualModel::residuals(const double* x, double* r) {
  for (auto& evaluator : evaluators_) {
    if (!evaluator.residuals(x, r)) return false;
    // The next experiment writes behind this one: after 100 records without rests, r has moved on
    // by 200.
    r += evaluator.residual_count();
  }
  return true;
}

long ResidualModel::simulations() const {
  long total = 0;
  for (const auto& evaluator : evaluators_) total += evaluator.simulations();
  return total;
}

double criterion_of(const Problem& problem, const double* r) {
  double total = 0.0;
  int count = 0;
  for (const auto& e : problem.experiments) {
    const double* charge = r + count;
    const double* discharge = charge + e.ndata;
    double sum = 0.0;
    for (int i = 0; i < e.ndata; ++i) {
      // Adds from left to right, the charge square first; regrouping the terms would change the
      // rounding and lose the bit-for-bit match with the specified criterion.
      sum = charge[i] * charge[i] + sum + discharge[i] * discharge[i];
    }
    total += sum;
    count += 2 * e.ndata;
  }
  // Two experiments of 50 records give 200 residuals and a divisor of 195.
  return total / static_cast<double>(count - kParameterCount);
}

ExperimentFit experiment_fit(const Problem& problem, int e, const double* r) {
  int offset = 0;
  // With 10 and 20 records and e = 1 the offset is 20: charge is r[20..39], discharge r[40..59].
  for (int k = 0; k < e; ++k) offset += 2 * problem.experiments[static_cast<std::size_t>(k)].ndata;
  const int ndata = problem.experiments[static_cast<std::size_t>(e)].ndata;
  double charge = 0.0;
  double discharge = 0.0;
  for (int i = 0; i < ndata; ++i) {
    charge += r[offset + i] * r[offset + i];
    discharge += r[offset + ndata + i] * r[offset + ndata + i];
  }
  return {std::sqrt(charge / ndata), std::sqrt(discharge / ndata)};
}

}  // namespace cellfit::least_squares
