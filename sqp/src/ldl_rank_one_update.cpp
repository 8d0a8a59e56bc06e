// Rank-one modification of a packed L D L' factorization (composite t-method).
#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {

void ldl_rank_one_update(int n, double* l, double* z, double sigma, double* w) {
  if (sigma == 0.0) return;
  // Column i of the packed factor starts at diag(i) with D(i); L(j, i) follows at j - i.
  auto diag = [n](int i) { return (i - 1) * n - (i - 1) * (i - 2) / 2 + 1; };
  auto D = [&](int i) -> double& { return l[diag(i) - 1]; };
  auto L = [&](int j, int i) -> double& { return l[diag(i) + (j - i) - 1]; };
  auto Z = [&](int i) -> double& { return z[i - 1]; };
  auto W = [&](int i) -> double& { return w[i - 1]; };

  double t = 1.0 / sigma;
  if (sigma < 0.0) {
    // Solve L w = z and accumulate t_n = 1/sigma + sum w(i)^2 / D(i). A downdate that keeps
    // the matrix positive definite has t_n < 0; rounding may push it to >= 0, which is
    // replaced by a tiny negative value so that D stays positive.
    for (int i = 1; i <= n; ++i) W(i) = Z(i);
    for (int i = 1; i <= n; ++i) {
      const double q = W(i);
      t += q * q / D(i);
      for (int j = i + 1; j <= n; ++j) W(j) -= q * L(j, i);
    }
    if (t >= 0.0) t = kEpmach / sigma;
    // Walking back from t_n gives the t belonging to each row, consistent with t_n.
    for (int j = n; j >= 1; --j) {
      const double q = W(j);
      W(j) = t;
      t -= q * q / D(j);
    }
  }
  for (int i = 1; i <= n; ++i) {
    const double q = Z(i);
    const double delta = q / D(i);
    const double tp = sigma < 0.0 ? W(i) : t + delta * q;
    const double ratio = tp / t;
    D(i) *= ratio;
    if (i == n) return;
    const double beta = delta / tp;
    if (ratio > 4.0) {
      // A large growth of D: forming L from its old value scaled by t/tp is the stable form.
      const double gamma = t / tp;
      for (int j = i + 1; j <= n; ++j) {
        const double old = L(j, i);
        L(j, i) = gamma * old + beta * Z(j);
        Z(j) -= q * old;
      }
    } else {
      for (int j = i + 1; j <= n; ++j) {
        Z(j) -= q * L(j, i);
        L(j, i) += beta * Z(j);
      }
    }
    t = tp;
  }
}

}  // namespace cellfit::sqp::detail
