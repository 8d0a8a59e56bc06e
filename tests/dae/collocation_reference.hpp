// A reference integrator for the integrator's tests, by a different method: the three-stage
// Radau IIA collocation method (order 5, stiffly accurate, so it applies to semi-explicit
// index-1 systems as they stand; coefficients from E. Hairer, G. Wanner, Solving Ordinary
// Differential Equations II, 2nd ed., Springer 1996, Table IV.5.6) for
//   y_i' = f_i(t, y) (differential i),  0 = f_i(t, y) (algebraic i),
// with full Newton iterations on the stage equations and steps chosen by step doubling.
// Written for accuracy, not speed; it allocates freely.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace cellfit::dae::testing {

struct SemiExplicitSystem {
  int n = 0;
  std::vector<bool> differential;
  // f(t, y) into f; returns false where f is not defined (the step is then shortened).
  std::function<bool(double, const double*, double*)> rhs;
  // Size below which a component counts as zero in the error norm and its matrix increment;
  // no smaller than the rounding with which the equations fix the component, divided by tol.
  std::vector<double> scale;
};

namespace detail_reference {

// Solves A x = b (A n x n, row-major, overwritten) by Gaussian elimination with partial
// pivoting; false when A is singular.
inline bool Solve(std::vector<double>& a, std::vector<double>& b, int n) {
  auto at = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(i * n + j)]; };
  for (int k = 0; k < n; ++k) {
    int p = k;
    for (int i = k + 1; i < n; ++i) {
      if (std::fabs(at(i, k)) > std::fabs(at(p, k))) p = i;
    }
    if (at(p, k) == 0.0) return false;
    if (p != k) {
      for (int j = 0; j < n; ++j) std::swap(at(k, j), at(p, j));
      std::swap(b[static_cast<std::size_t>(k)], b[static_cast<std::size_t>(p)]);
    }
    for (int i = k + 1; i < n; ++i) {
      const double l = at(i, k) / at(k, k);
      for (int j = k; j < n; ++j) at(i, j) -= l * at(k, j);
      b[static_cast<std::size_t>(i)] -= l * b[static_cast<std::size_t>(k)];
    }
  }
  for (int i = n - 1; i >= 0; --i) {
    double sum = b[static_cast<std::size_t>(i)];
    for (int j = i + 1; j < n; ++j) sum -= at(i, j) * b[static_cast<std::size_t>(j)];
    b[static_cast<std::size_t>(i)] = sum / at(i, i);
  }
  return true;
}

}  // namespace detail_reference

// Integrates from (t0, y0), which must be consistent, through the increasing times `outputs`
// (each reached exactly) with local errors below tol (|y| + scale) per component, and returns
// the solution at each output time; an empty result when the step size collapses.
inline std::vector<std::vector<double>> CollocationReference(const SemiExplicitSystem& sys,
                                                             double t0, std::vector<double> y0,
                                                             const std::vector<double>& outputs,
                                                             double tol) {
  const double r6 = std::sqrt(6.0);
  const double c[3] = {(4.0 - r6) / 10.0, (4.0 + r6) / 10.0, 1.0};
  const double a[3][3] = {
      {(88.0 - 7.0 * r6) / 360.0, (296.0 - 169.0 * r6) / 1800.0, (-2.0 + 3.0 * r6) / 225.0},
      {(296.0 + 169.0 * r6) / 1800.0, (88.0 + 7.0 * r6) / 360.0, (-2.0 - 3.0 * r6) / 225.0},
      {(16.0 - r6) / 36.0, (16.0 + r6) / 36.0, 1.0 / 9.0}};
  const int n = sys.n;
  const auto un = static_cast<std::size_t>(n);
  const double sqrt_u = std::sqrt(std::numeric_limits<double>::epsilon());

  // Largest |v_k| / (tol (|y_k| + scale_k)) with y the values the entries of v belong to
  // (v may hold several stages of n components each).
  auto weighted_norm = [&](const std::vector<double>& v, const std::vector<double>& y) {
    double worst = 0.0;
    for (std::size_t k = 0; k < v.size(); ++k) {
      const std::size_t i = k % un;
      worst = std::max(worst, std::fabs(v[k]) / (tol * (std::fabs(y[k]) + sys.scale[i])));
    }
    return worst;
  };

  // One step of size h from (t, y); false when the Newton iteration does not converge.
  auto step = [&](double t, const std::vector<double>& y, double h, std::vector<double>& y_new) {
    std::vector<double> f0(un), jac(un * un), yp(y), fp(un);
    if (!sys.rhs(t, y.data(), f0.data())) return false;
    for (int j = 0; j < n; ++j) {
      const auto uj = static_cast<std::size_t>(j);
      const double del = sqrt_u * std::max(std::fabs(y[uj]), sys.scale[uj]);
      yp[uj] = y[uj] + del;
      if (!sys.rhs(t, yp.data(), fp.data())) return false;
      for (std::size_t i = 0; i < un; ++i) jac[i * un + uj] = (fp[i] - f0[i]) / (yp[uj] - y[uj]);
      yp[uj] = y[uj];
    }
    const int m = 3 * n;
    const auto um = static_cast<std::size_t>(m);
    std::vector<double> z(um, 0.0), fz(um), residual(um), matrix(um * um), stages(um);
    double previous = std::numeric_limits<double>::infinity();
    for (int iteration = 0; iteration < 12; ++iteration) {
      for (int s = 0; s < 3; ++s) {
        for (std::size_t i = 0; i < un; ++i) yp[i] = y[i] + z[static_cast<std::size_t>(s) * un + i];
        if (!sys.rhs(t + c[s] * h, yp.data(), fz.data() + static_cast<std::size_t>(s) * un)) {
          return false;
        }
      }
      // Stage equations M z_s - h sum_r a_sr f(Y_r) = 0 and their matrix with J at y.
      for (int s = 0; s < 3; ++s) {
        for (std::size_t i = 0; i < un; ++i) {
          const std::size_t row = static_cast<std::size_t>(s) * un + i;
          double sum = 0.0;
          for (int r = 0; r < 3; ++r) sum += a[s][r] * fz[static_cast<std::size_t>(r) * un + i];
          residual[row] = -((sys.differential[i] ? z[row] : 0.0) - h * sum);
          for (int r = 0; r < 3; ++r) {
            for (std::size_t j = 0; j < un; ++j) {
              const std::size_t col = static_cast<std::size_t>(r) * un + j;
              matrix[row * um + col] = (s == r && i == j && sys.differential[i] ? 1.0 : 0.0) -
                                       h * a[s][r] * jac[i * un + j];
            }
          }
        }
      }
      if (!detail_reference::Solve(matrix, residual, m)) return false;
      for (std::size_t k = 0; k < um; ++k) {
        z[k] += residual[k];
        stages[k] = std::fmax(std::fabs(y[k % un]), std::fabs(y[k % un] + z[k]));
      }
      const double correction = weighted_norm(residual, stages);
      // Converged when the correction is far below the tolerance, or when it has stopped
      // shrinking at a level already below it (rounding).
      if (correction <= 1e-3 ||
          (iteration >= 2 && correction <= 1e-1 && correction > 0.5 * previous)) {
        y_new.assign(un, 0.0);
        for (std::size_t i = 0; i < un; ++i) y_new[i] = y[i] + z[2 * un + i];
        return true;
      }
      if (!(correction < previous) && iteration >= 2) return false;
      previous = correction;
    }
    return false;
  };

  std::vector<std::vector<double>> values;
  double t = t0;
  double h = 1e-6;
  std::vector<double> y = std::move(y0), half(un), twice(un), single(un);
  for (const double tout : outputs) {
    while (t < tout) {
      if (h < 1e-14 * std::max(1.0, std::fabs(t))) return {};
      const bool last = t + 2.0 * h >= tout;
      const double hh = last ? (tout - t) / 2.0 : h;
      if (!step(t, y, hh, half) || !step(t + hh, half, hh, twice) ||
          !step(t, y, 2.0 * hh, single)) {
        h = hh / 4.0;
        continue;
      }
      // Local errors of order h^6: the double step errs 32 times as much as each half step.
      std::vector<double> difference(un), size(un);
      for (std::size_t i = 0; i < un; ++i) {
        difference[i] = (twice[i] - single[i]) / 31.0;
        size[i] = std::fmax(std::fabs(y[i]), std::fabs(twice[i]));
      }
      const double error = weighted_norm(difference, size);
      const double factor =
          std::clamp(0.9 * std::pow(std::max(error, 1e-10), -1.0 / 6.0), 0.2, 4.0);
      if (error <= 1.0) {
        t = last ? tout : t + 2.0 * hh;
        y = twice;
      }
      h = hh * factor;
    }
    values.push_back(y);
  }
  return values;
}

}  // namespace cellfit::dae::testing
