/*
 * Ranks candidate currents by how precisely the parameters would be known if one more experiment
 * at that current joined the present ones. design_experiments sums J'J over the present
 * experiments once, then for each current simulates a rescaled form of the first experiment, adds
 * its J'J to a copy of the sum and inverts the free part for standard errors. The best candidate
 * is the one with the smallest standard error of the parameter that is worst known at present. A
 * failed simulation gives NaN errors and does not end the loop.
 */
#include "cellfit/least_squares/design.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "cellfit/least_squares/gauss_newton.hpp"
#include "cellfit/numerics.hpp"

namespace cellfit::least_squares {
namespace {

constexpr int n = kParameterCount;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The relative step of the fit's own Jacobian of its statistics (gauss_newton_at).
constexpr double kJacobianStep = 1.0e-6;

// J'J, column-major, summed over the rows of every experiment added so far.
struct NormalMatrix {
  double a[n * n] = {};
};

// Adds J'J of one experiment at x to `normal`: the forward-difference Jacobian the fit's own
// statistics take (gauss_newton_at), so that the present experiments' precision is the fit's.
// False when its cycle fails at x or at a moved point.
bool add_experiment(const Problem& problem, const estimation::Experiment& experiment,
                    const Point& x, NormalMatrix& normal) {
  // The copy keeps the bounds and fixed parameters of the whole problem, so the difference steps,
  // which scale with the bounds, match those of the fit.
  Problem alone = problem;
  alone.experiments = {experiment};
  std::vector<double> r, jacobian;
  if (!forward_jacobian(alone, x, kJacobianStep, r, jacobian)) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) normal.a[a + n * b] += jacobian[i * n + a] * jacobian[i * n + b];
    }
  }
  return true;
}

Precision unknown_precision() {
  Precision p;
  p.singular = true;
  for (double& s : p.standard_error) s = kNaN;
  p.largest_correlation = kNaN;
  return p;
}

// s^2 (J'J)^-1 over the free parameters; a held one has NaN standard error and no correlation.
Precision precision_of(const NormalMatrix& normal, double variance, const bool* free) {
  int index[n];
  // Lists the free parameters in order: with only 0, 2 and 3 free, index starts {0, 2, 3} and m is
  // 3. Fixed parameters must be left out, since their Jacobian columns are zero and would make J'J
  // singular.
  int m = 0;
  for (int j = 0; j < n; ++j) {
    if (free[j]) index[m++] = j;
  }
  double reduced[n * n];
  for (int a = 0; a < m; ++a) {
    for (int b = 0; b < m; ++b) reduced[a + m * b] = normal.a[index[a] + n * index[b]];
  }
  Precision p;
  int pivots[n];
  int info = 0;
  numerics::dense_lu_factor(reduced, m, m, pivots, info);
  if (m == 0 || info != 0 || !std::isfinite(variance)) return unknown_precision();
  double covariance[n][n];  // covariance[b] is column b of s^2 (J'J)^-1, reduced
  for (int b = 0; b < m; ++b) {
    for (int a = 0; a < m; ++a) covariance[b][a] = (a == b) ? 1.0 : 0.0;
    // Solving against unit vector b turns it in place into column b of the inverse.
    numerics::dense_lu_solve(reduced, m, m, pivots, covariance[b], 0);
    for (int a = 0; a < m; ++a) covariance[b][a] *= variance;
  }
  for (double& s : p.standard_error) s = kNaN;
  for (int a = 0; a < m; ++a) p.standard_error[index[a]] = std::sqrt(covariance[a][a]);
  p.largest_correlation = 0.0;
  for (int a = 0; a < m; ++a) {
    for (int b = a + 1; b < m; ++b) {
      // The sign is kept but magnitudes are compared: a covariance of -3 with standard errors 2
      // and 3 gives -0.5, which displaces 0.4.
      const double r = covariance[b][a] / (p.standard_error[index[a]] * p.standard_error[index[b]]);
      if (std::fabs(r) > std::fabs(p.largest_correlation)) {
        p.largest_correlation = r;
        p.pair[0] = index[a];
        p.pair[1] = index[b];
      }
    }
  }
  return p;
}

}  // namespace

// Parameters 0, 1 and 3 are treated as logarithms, whose standard error is already relative; for
// the others, 0.2 at a value of 4 gives 0.05.
double relative_error(const Point& x, int j, double standard_error) {
  const bool logarithmic = (j == 0 || j == 1 || j == 3);
  return logarithmic ? standard_error : standard_error / std::fabs(x[static_cast<std::size_t>(j)]);
}

Design design_experiments(const Problem& problem, const Point& estimate,
                          const std::vector<double>& currents, const Precision& present,
                          double variance, const std::array<bool, kParameterCount>& held) {
  bool free[n];
  for (int j = 0; j < n; ++j) free[j] = !problem.fixed(j) && !held[static_cast<std::size_t>(j)];
  Design design;
  design.present = present;
  for (int j = 1; j < n; ++j) {
    if (relative_error(estimate, j, design.present.standard_error[j]) >
        relative_error(estimate, design.worst, design.present.standard_error[design.worst]))
      design.worst = j;
  }
  NormalMatrix normal;
  bool usable = true;
  // After one failure the sum is incomplete, so the rest are skipped and each candidate's joint
  // precision stays unknown.
  for (const auto& experiment : problem.experiments) {
    usable = usable && add_experiment(problem, experiment, estimate, normal);
  }

  const estimation::Experiment& first = problem.experiments.front();
  for (const double current : currents) {
    DesignCandidate candidate;
    candidate.current = current;
    // Keeps current times duration constant: going from a current of 2 to 4 gives scale 0.5 and
    // halves both intervals.
    const double scale = std::fabs(first.conditions.current / current);
    candidate.charge_interval = first.conditions.charge_interval * scale;
    candidate.discharge_interval = first.conditions.discharge_interval * scale;

    // The Jacobian does not depend on the measurement, so the candidate needs none.
    estimation::Experiment next;
    next.directory = "";
    next.ndata = first.ndata;
    next.conditions = {current, candidate.charge_interval, candidate.discharge_interval,
                       first.conditions.nout};
    NormalMatrix joint = normal;
    // Written as a negation so that a NaN current is refused too.
    if (!(current > 0.0)) {
      candidate.reason = "the current is not positive: the cycle starts with a charge";
    } else {
      // This separate run at the estimate supplies the reason for a failure, which add_experiment
      // reduces to a bare false.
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
    if (candidate.simulated && usable && add_experiment(problem, next, estimate, joint)) {
      candidate.joint = precision_of(joint, variance, free);
    } else {
      candidate.joint = unknown_precision();
    }
    const auto w = static_cast<std::size_t>(design.worst);
    // The index is taken before push_back, so size() is the place this candidate is about to get.
    // The strict comparison keeps the earlier candidate on a tie.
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
