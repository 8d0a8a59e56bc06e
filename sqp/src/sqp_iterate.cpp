// The main iteration of the optimizer, run by reverse communication: each call continues
// where the previous return left off, with all state in the caller's arrays and in the
// process-wide OptimizerState.
#include <algorithm>
#include <cmath>

#include "cellfit/numerics.hpp"
#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

using numerics::vector_axpy;
using numerics::vector_copy;
using numerics::vector_dot;
using numerics::vector_scale;

namespace {

constinit OptimizerState state{};

// A run ends after this many resets of the factor to the identity (the first one included).
constexpr int kResetLimit = 5;
// Weights of the extra unknown of the augmented subproblem: 100, 1000, ..., 1e7.
constexpr int kAugmentedAttempts = 6;
constexpr double kFirstAugmentedWeight = 100.0;
// Trial points of one line search; the last one is accepted whatever its merit.
constexpr int kLineSearchTrials = 11;
// Smallest shortening factor of the step in one backtracking move.
constexpr double kMinimumStepFactor = 0.1;

// Violation of constraint j: |c_j| for an equality, max(-c_j, 0) for an inequality.
double violation(const double* cv, int j, int meq) {
  return std::max(-cv[j - 1], j <= meq ? cv[j - 1] : 0.0);
}

double total_violation(const double* cv, int m, int meq) {
  double sum = 0.0;
  for (int j = 1; j <= m; ++j) sum += violation(cv, j, meq);
  return sum;
}

enum class Step { reset, iteration, trial_point, line_search_test, final_test, factor_update };

}  // namespace

OptimizerState& optimizer_state() {
  return state;
}

double merit_value(double f, const double* cv, const double* mu, int m, int meq) {
  double sum = 0.0;
  for (int j = 1; j <= m; ++j) sum += mu[j - 1] * violation(cv, j, meq);
  return f + sum;
}

void sqp_iterate(int m, int meq, int la, int n, double* x, const double* xl, const double* xu,
                 double f, const double* cv, double* g, double* a, double& acc, int& iter,
                 int& mode, double* mu, double* l, double* x0, double* r, double* s, double* u,
                 double* v, double* rest, int* jw) {
  static constexpr double zero = 0.0;
  OptimizerState& st = state;
  auto column = [&](int i) { return a + static_cast<long>(i - 1) * la; };

  if (mode == 0) {
    st.iteration_limit = iter;
    // A negative (or NaN) accuracy asks for an exact line search; the backtracking search
    // serves that request too, with the accuracy's magnitude.
    st.exact_line_search = !(acc >= 0.0);
    acc = std::fabs(acc);
    st.tol = 10.0 * acc;
    iter = 0;
    st.start_evaluations = 0;
    // The run starts inside the bounds. The values supplied belong to the point given, so a
    // moved start is evaluated first: f and cv, then g and a.
    if (clip_to_bounds(n, x, xl, xu)) {
      st.start_evaluations = 2;
      mode = 1;
      return;
    }
  } else if (st.start_evaluations == 2) {
    st.start_evaluations = 1;
    mode = -1;
    return;
  }

  Step step;
  if (mode == 0 || st.start_evaluations == 1) {
    st.start_evaluations = 0;
    st.reset_count = 0;
    st.np = n + 1;
    st.packed_length = n * st.np / 2;
    st.factor_length = st.packed_length + 1;
    st.line_search_count = 0;
    st.alpha = 1.0;
    st.t0 = f;
    st.t = f;
    st.f0 = f;
    st.h3 = 0.0;
    vector_copy(n, &zero, 0, s, 1);
    vector_copy(m, &zero, 0, mu, 1);
    step = Step::reset;
  } else if (mode > 0) {
    step = Step::line_search_test;
  } else {
    step = Step::factor_update;
  }

  const int np = st.np;
  for (;;) {
    switch (step) {
      case Step::reset: {
        ++st.reset_count;
        if (st.reset_count > kResetLimit) {
          // No descent even from the identity: accept x if it is stationary within tol.
          const bool stationary =
              st.h3 < st.tol && (std::fabs(f - st.f0) < st.tol || sqp_norm2(n, s, 1) < st.tol);
          mode = stationary ? 0 : 8;
          return;
        }
        vector_copy(st.packed_length, &zero, 0, l, 1);
        for (int i = 1, j = 1; i <= n; ++i) {
          l[j - 1] = 1.0;
          j += n + 1 - i;
        }
        step = Step::iteration;
        break;
      }

      case Step::iteration: {
        ++iter;
        mode = 9;
        if (iter > st.iteration_limit) return;
        for (int i = 0; i < n; ++i) {
          u[i] = xl[i] - x[i];
          v[i] = xu[i] - x[i];
        }
        double h4 = 1.0;
        lsq_subproblem(m, meq, n, st.factor_length, la, l, g, a, cv, u, v, s, r, rest, jw, mode);
        if (mode == 6 && n == meq) mode = 4;
        if (mode == 4) {
          // Inconsistent linearization: relax the constraints by an extra unknown s(np) in
          // [0, 1], which moves each violated constraint towards satisfaction, and penalize
          // it with a growing weight.
          double* extra = column(np);
          for (int j = 1; j <= m; ++j) {
            extra[j - 1] = j <= meq ? -cv[j - 1] : std::max(-cv[j - 1], 0.0);
          }
          vector_copy(n, &zero, 0, s, 1);
          st.h3 = 0.0;
          g[np - 1] = 0.0;
          l[st.factor_length - 1] = kFirstAugmentedWeight;
          s[np - 1] = 1.0;
          u[np - 1] = 0.0;
          v[np - 1] = 1.0;
          for (int attempt = 1; attempt <= kAugmentedAttempts; ++attempt) {
            lsq_subproblem(m, meq, np, st.factor_length, la, l, g, a, cv, u, v, s, r, rest, jw,
                           mode);
            h4 = 1.0 - s[np - 1];
            if (mode != 4) break;
            if (attempt < kAugmentedAttempts) l[st.factor_length - 1] *= 10.0;
          }
          if (mode == 4) return;
        }
        if (mode != 1) return;

        // Lagrangian gradient at x, kept in v for the factor update.
        for (int i = 1; i <= n; ++i) v[i - 1] = g[i - 1] - vector_dot(m, column(i), 1, r, 1);
        st.f0 = f;
        vector_copy(n, x, 1, x0, 1);
        const double gs = vector_dot(n, g, 1, s, 1);
        double h1 = std::fabs(gs);
        double h2 = 0.0;
        for (int j = 1; j <= m; ++j) {
          h2 += violation(cv, j, meq);
          const double q = std::fabs(r[j - 1]);
          mu[j - 1] = std::max(q, (mu[j - 1] + q) / 2.0);
          h1 += q * std::fabs(cv[j - 1]);
        }
        mode = 0;
        if (h1 < acc && h2 < acc) return;

        h1 = 0.0;
        for (int j = 1; j <= m; ++j) h1 += mu[j - 1] * violation(cv, j, meq);
        st.t0 = f + h1;
        st.h3 = gs - h1 * h4;
        mode = 8;
        if (st.h3 >= 0.0) {
          step = Step::reset;
          break;
        }
        st.alpha = 1.0;
        st.line_search_count = 0;
        step = Step::trial_point;
        break;
      }

      case Step::trial_point: {
        ++st.line_search_count;
        st.h3 *= st.alpha;
        vector_scale(n, st.alpha, s, 1);
        vector_copy(n, x0, 1, x, 1);
        vector_axpy(n, 1.0, s, 1, x, 1);
        mode = 1;
        return;
      }

      case Step::line_search_test: {
        st.t = merit_value(f, cv, mu, m, meq);
        const double h1 = st.t - st.t0;
        // Accept a merit decrease of at least a tenth of the predicted one; otherwise
        // shorten to the minimizer of the quadratic through t0, h3 and t, by at most 10x.
        if (st.line_search_count < kLineSearchTrials && h1 > st.h3 / 10.0) {
          st.alpha = std::max(st.h3 / (2.0 * (st.h3 - h1)), kMinimumStepFactor);
          step = Step::trial_point;
          break;
        }
        step = Step::final_test;
        break;
      }

      case Step::final_test: {
        st.h3 = total_violation(cv, m, meq);
        const bool converged =
            st.h3 < acc && (std::fabs(f - st.f0) < acc || sqp_norm2(n, s, 1) < acc);
        mode = converged ? 0 : -1;
        return;
      }

      case Step::factor_update: {
        // u: change of the Lagrangian gradient along the step s.
        for (int i = 1; i <= n; ++i) {
          u[i - 1] = g[i - 1] - vector_dot(m, column(i), 1, r, 1) - v[i - 1];
        }
        // v = L D L' s over the packed factor.
        for (int i = 1, ii = 1; i <= n; ++i) {
          v[i - 1] = s[i - 1] + vector_dot(n - i, &l[ii], 1, &s[i], 1);
          ii += n + 1 - i;
        }
        for (int i = 1, ii = 1; i <= n; ++i) {
          v[i - 1] *= l[ii - 1];
          ii += n + 1 - i;
        }
        for (int i = n; i >= 1; --i) {
          // L(i, j) of column j sits i - j places after its diagonal.
          double sum = 0.0;
          for (int j = 1, jj = 1; j < i; ++j) {
            sum += l[jj + (i - j) - 1] * v[j - 1];
            jj += n + 1 - j;
          }
          v[i - 1] += sum;
        }
        double h1 = vector_dot(n, s, 1, u, 1);
        const double h2 = vector_dot(n, s, 1, v, 1);
        st.h3 = 0.2 * h2;
        if (h1 < st.h3) {
          // Damping: replace u by a combination with B s so that s'u = 0.2 s'Bs, which keeps
          // the updated factor positive definite.
          const double h4 = (h2 - st.h3) / (h2 - h1);
          h1 = st.h3;
          vector_scale(n, h4, u, 1);
          vector_axpy(n, 1.0 - h4, v, 1, u, 1);
        }
        // BFGS: B + u u'/(s'u) - (Bs)(Bs)'/(s'Bs); the positive term first, its work vector
        // is untouched so v still holds B s for the second.
        ldl_rank_one_update(n, l, u, 1.0 / h1, v);
        ldl_rank_one_update(n, l, v, -1.0 / h2, u);
        step = Step::iteration;
        break;
      }
    }
  }
}

}  // namespace cellfit::sqp::detail
