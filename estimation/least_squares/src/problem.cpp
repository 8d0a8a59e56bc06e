#include "cellfit/least_squares/problem.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "cellfit/textio.hpp"

namespace cellfit::least_squares {
namespace {

std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

int Problem::residual_count() const {
  int count = 0;
  for (const auto& e : experiments) count += 2 * e.ndata;
  return count;
}

Problem read_problem() {
  Problem problem;
  estimation::Experiment experiment;
  estimation::read_voltage_data(experiment.ndata, experiment.measured);
  int nb = 0;
  estimation::read_bounds(nb, problem.lower, problem.upper);
  estimation::read_guess(nb, problem.guess);
  problem.settings = cellmodel::read_integrator_settings();
  experiment.conditions = cellmodel::read_experiment_conditions(experiment.ndata);
  problem.experiments.push_back(experiment);

  for (int j = 0; j < kParameterCount; ++j) {
    if (!std::isfinite(problem.lower[j]) || !std::isfinite(problem.upper[j])) {
      throw textio::FatalInputError("bounds.txt: the bounds " + shortest(problem.lower[j]) + " " +
                                    shortest(problem.upper[j]) + " of parameter " +
                                    std::to_string(j + 1) +
                                    " are not finite; least squares spreads its starts over them");
    }
    if (!std::isfinite(problem.guess[j])) {
      throw textio::FatalInputError("guess.txt: the value " + shortest(problem.guess[j]) +
                                    " of parameter " + std::to_string(j + 1) + " is not finite");
    }
    problem.guess[j] = std::fmin(std::fmax(problem.guess[j], problem.lower[j]), problem.upper[j]);
  }
  return problem;
}

ResidualModel::ResidualModel(const Problem& problem) {
  evaluators_.reserve(problem.experiments.size());
  for (const auto& e : problem.experiments) {
    evaluators_.emplace_back(problem.settings, e);
    // Trial points where the cycle fails are part of the search: the fit reports them as
    // unsuccessful steps, not as console lines from many threads at once.
    evaluators_.back().set_console_messages(false);
    count_ += evaluators_.back().residual_count();
  }
}

bool ResidualModel::residuals(const double* x, double* r) {
  for (auto& evaluator : evaluators_) {
    if (!evaluator.residuals(x, r)) return false;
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
      sum = charge[i] * charge[i] + sum + discharge[i] * discharge[i];
    }
    total += sum;
    count += 2 * e.ndata;
  }
  return total / static_cast<double>(count - kParameterCount);
}

ExperimentFit experiment_fit(const Problem& problem, int e, const double* r) {
  int offset = 0;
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
