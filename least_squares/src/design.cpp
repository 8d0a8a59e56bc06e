#include "cellfit/least_squares/design.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "cellfit/numerics.hpp"

namespace cellfit::least_squares {
namespace {

constexpr int n = kParameterCount;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// J'J, column-major, summed over the rows of every experiment added so far.
struct NormalMatrix {
  double a[n * n] = {};
};

// Adds the usable rows of one experiment's central-difference Jacobian at x to `normal`;
// `sum_of_squares` gets the squares of its residuals at x (a cycle that fails there adds
// nothing) and `count` its residual count.
void add_experiment(const Problem& problem, const estimation::Experiment& experiment,
                    const Point& x, const double* step, NormalMatrix& normal,
                    double& sum_of_squares, int& count) {
  estimation::CycleEvaluator evaluator(problem.settings, experiment);
  // A candidate the cycle fails at is reported in the table, a failing perturbed point leaves
  // its rows out: the integrator's messages of such failures are not wanted on the console.
  evaluator.set_console_messages(false);
  evaluator.continue_past_step_limit(true);
  const auto rows = static_cast<std::size_t>(evaluator.residual_count());
  count += evaluator.residual_count();
  std::vector<double> base(rows), plus(rows), minus(rows), jacobian(rows * n);
  const auto evaluate = [&](const double* at, std::vector<double>& r) {
    if (!evaluator.residuals(at, r.data())) r.assign(rows, kNaN);
  };
  evaluate(x.data(), base);
  for (double r : base) {
    if (!std::isnan(r)) sum_of_squares += r * r;
  }
  std::vector<bool> usable(rows);
  for (std::size_t i = 0; i < rows; ++i) usable[i] = !std::isnan(base[i]);
  for (int j = 0; j < n; ++j) {
    Point moved = x;
    const auto at = static_cast<std::size_t>(j);
    moved[at] = x[at] + step[j];
    evaluate(moved.data(), plus);
    moved[at] = x[at] - step[j];
    evaluate(moved.data(), minus);
    for (std::size_t i = 0; i < rows; ++i) {
      const double slope = (plus[i] - minus[i]) / (2.0 * step[j]);
      if (std::isnan(slope)) usable[i] = false;
      jacobian[i * n + at] = slope;
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    if (!usable[i]) continue;
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) normal.a[a + n * b] += jacobian[i * n + a] * jacobian[i * n + b];
    }
  }
}

Precision unknown_precision() {
  Precision p;
  p.singular = true;
  for (double& s : p.standard_error) s = kNaN;
  p.largest_correlation = kNaN;
  return p;
}

Precision precision_of(NormalMatrix normal, double variance) {
  Precision p;
  int pivots[n];
  int info = 0;
  numerics::dense_lu_factor(normal.a, n, n, pivots, info);
  if (info != 0 || !std::isfinite(variance)) return unknown_precision();
  double covariance[n][n];  // covariance[b] is column b of s^2 (J'J)^-1
  for (int b = 0; b < n; ++b) {
    for (int a = 0; a < n; ++a) covariance[b][a] = (a == b) ? 1.0 : 0.0;
    numerics::dense_lu_solve(normal.a, n, n, pivots, covariance[b], 0);
    for (int a = 0; a < n; ++a) covariance[b][a] *= variance;
  }
  for (int a = 0; a < n; ++a) p.standard_error[a] = std::sqrt(covariance[a][a]);
  p.largest_correlation = 0.0;
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      const double r = covariance[b][a] / (p.standard_error[a] * p.standard_error[b]);
      if (std::fabs(r) > std::fabs(p.largest_correlation)) {
        p.largest_correlation = r;
        p.pair[0] = a;
        p.pair[1] = b;
      }
    }
  }
  return p;
}

}  // namespace

double relative_error(const Point& x, int j, double standard_error) {
  const bool logarithmic = (j == 0 || j == 1 || j == 3);
  return logarithmic ? standard_error : standard_error / std::fabs(x[static_cast<std::size_t>(j)]);
}

Design design_experiments(const Problem& problem, const Point& estimate,
                          const std::vector<double>& currents) {
  double step[n];
  for (int j = 0; j < n; ++j) {
    const double width = problem.upper[j] - problem.lower[j];
    step[j] = width > 0.0 ? 1e-3 * width : 1e-4;
  }
  NormalMatrix present;
  double sum_of_squares = 0.0;
  int count = 0;
  for (const auto& experiment : problem.experiments) {
    add_experiment(problem, experiment, estimate, step, present, sum_of_squares, count);
  }
  const double variance = sum_of_squares / static_cast<double>(count - n);

  Design design;
  design.present = precision_of(present, variance);
  for (int j = 1; j < n; ++j) {
    if (relative_error(estimate, j, design.present.standard_error[j]) >
        relative_error(estimate, design.worst, design.present.standard_error[design.worst]))
      design.worst = j;
  }

  const estimation::Experiment& first = problem.experiments.front();
  for (const double current : currents) {
    DesignCandidate candidate;
    candidate.current = current;
    const double scale = std::fabs(first.conditions.current / current);
    candidate.charge_interval = first.conditions.charge_interval * scale;
    candidate.discharge_interval = first.conditions.discharge_interval * scale;

    // The Jacobian does not depend on the measurement, so the candidate needs none.
    estimation::Experiment next;
    next.directory = "";
    next.ndata = first.ndata;
    next.conditions = {current, candidate.charge_interval, candidate.discharge_interval,
                       first.conditions.nout};
    NormalMatrix joint = present;
    double unused_squares = 0.0;
    int unused_count = 0;
    if (!(current > 0.0)) {
      candidate.reason = "the current is not positive: the cycle starts with a charge";
    } else {
      estimation::CycleEvaluator probe(problem.settings, next);
      probe.set_console_messages(false);
      probe.continue_past_step_limit(true);
      std::vector<double> r(static_cast<std::size_t>(probe.residual_count()));
      candidate.simulated = probe.residuals(estimate.data(), r.data());
      if (!candidate.simulated) {
        const estimation::CycleFailure& failure = probe.last_failure();
        candidate.reason = "its cycle cannot be simulated at the estimate";
        if (failure.step != 0) {
          static const char* const kSteps[3] = {"charge", "hold", "discharge"};
          candidate.reason += std::string(" (the ") + kSteps[failure.step - 1] +
                              " fails, integrator code " + std::to_string(failure.idid) + ")";
        }
      }
    }
    if (candidate.simulated) {
      add_experiment(problem, next, estimate, step, joint, unused_squares, unused_count);
      candidate.joint = precision_of(joint, variance);
    } else {
      candidate.joint = unknown_precision();
    }
    const auto w = static_cast<std::size_t>(design.worst);
    if (candidate.simulated && !candidate.joint.singular &&
        (design.best < 0 ||
         candidate.joint.standard_error[w] <
             design.candidates[static_cast<std::size_t>(design.best)].joint.standard_error[w])) {
      design.best = static_cast<int>(design.candidates.size());
    }
    design.candidates.push_back(candidate);
  }
  return design;
}

}  // namespace cellfit::least_squares
