// Forward sensitivities by the staggered direct method: after the states' corrector of a step
// has converged, the linear sensitivity equations of that step are solved with the step's own
// iteration matrix.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "cellfit/dae/sensitivities.hpp"
#include "cellfit/numerics.hpp"
#include "integrator_core.hpp"
#include "sensitivity_core.hpp"

namespace cellfit::dae {
namespace {

// The sensitivity corrector stops when its estimated distance from the solution of the
// linear equations is below this many error weights (RTOL |s| + ATOL), or when its
// corrections stop shrinking: they have then reached the floor of the directional
// differences (about sqrt(u) of the terms of G, and the resolution of Y + e s in Y, which
// for a component near 0.001 with ATOL 1e-10 is above its weight). Most steps take one
// iteration per parameter: the matrix is the one the states' corrector has just converged
// with, and its contraction rate (RWORK(8)) says how far one correction leaves it.
constexpr double kSensitivityTolerance = 0.1;
constexpr int kMaxIterations = 4;
constexpr double kStallRate = 0.5;
constexpr double kDivergentRate = 10.0;

}  // namespace

ForwardSensitivities::ForwardSensitivities(int neq, int np, int nrt, int max_order)
    : neq_(neq),
      np_(np),
      kc_(max_order + 1),
      value_(static_cast<std::size_t>(neq) * static_cast<std::size_t>(np), 0.0),
      derivative_(value_.size(), 0.0),
      diff_(value_.size() * static_cast<std::size_t>(max_order + 1), 0.0),
      out_pc_(static_cast<std::size_t>(max_order + 1), 0.0),
      out_dc_(out_pc_.size(), 0.0),
      out_value_(value_.size(), 0.0),
      out_derivative_(value_.size(), 0.0),
      out_ready_(static_cast<std::size_t>(2 * np), 0),
      typical_(static_cast<std::size_t>(np), 1.0),
      nrt_(nrt),
      scratch_(static_cast<std::size_t>(7 * neq + neq * neq + 2 * nrt), 0.0),
      pivots_(static_cast<std::size_t>(neq), 0),
      pivot_reciprocals_(static_cast<std::size_t>(neq), 0.0),
      gy_(static_cast<std::size_t>(neq * neq), 0.0),
      gyp_(gy_.size(), 0.0),
      gp_(value_.size(), 0.0),
      gyp_diagonal_(value_.size(), 0.0),
      correction_(value_.size(), 0.0) {}

void ForwardSensitivities::interpolate_column(int j, bool derivative) const {
  const long nn = static_cast<long>(neq_) * np_;
  const long offset = static_cast<long>(j) * neq_;
  const double* weights = (derivative ? out_dc_ : out_pc_).data();
  double* out = (derivative ? out_derivative_ : out_value_).data() + offset;
  const double* first = diff_.data() + offset;
  // Summed as interpolate_solution sums them, from the first column on.
  for (int i = 0; i < neq_; ++i) out[i] = derivative ? 0.0 : first[i];
  for (int c = 1; c <= out_order_; ++c) {
    const double w = weights[c];
    const double* column = first + c * nn;
    for (int i = 0; i < neq_; ++i) out[i] = out[i] + w * column[i];
  }
  out_ready_[static_cast<std::size_t>(derivative ? np_ + j : j)] = 1;
}

const double* ForwardSensitivities::value(int j) const {
  if (out_ready_[static_cast<std::size_t>(j)] == 0) interpolate_column(j, false);
  return out_value_.data() + static_cast<long>(j) * neq_;
}

const double* ForwardSensitivities::derivative(int j) const {
  if (out_ready_[static_cast<std::size_t>(np_ + j)] == 0) interpolate_column(j, true);
  return out_derivative_.data() + static_cast<long>(j) * neq_;
}

double ForwardSensitivities::value_component(int j, int i) const {
  const long offset = static_cast<long>(j) * neq_;
  if (out_ready_[static_cast<std::size_t>(j)] != 0) return out_value_.data()[offset + i];
  const long nn = static_cast<long>(neq_) * np_;
  const double* first = diff_.data() + offset + i;
  double v = first[0];
  for (int c = 1; c <= out_order_; ++c)
    v = v + out_pc_[static_cast<std::size_t>(c)] * first[c * nn];
  return v;
}

void ForwardSensitivities::product(int j, const double* s, const double* sp, double* r) const {
  const auto n = static_cast<std::size_t>(neq_);
  const double* gp = gp_.data() + static_cast<std::size_t>(j) * n;
  for (std::size_t i = 0; i < n; ++i) r[i] = gp[i];
  for (std::size_t k = 0; k < n; ++k) {
    const double* gy = gy_.data() + k * n;
    const double* gyp = gyp_.data() + k * n;
    for (std::size_t i = 0; i < n; ++i) r[i] += gy[i] * s[k] + gyp[i] * sp[k];
  }
}

void ForwardSensitivities::set_initial(int j, const double* s) {
  std::copy(s, s + neq_, value_.begin() + static_cast<long>(j) * neq_);
}

namespace detail {
namespace {

struct Scratch {
  double* g0;     // G at the converged point
  double* gd;     // G at the moved point, then the difference quotient
  double* yt;     // the moved Y
  double* ypt;    // the moved Y'
  double* e;      // the correction of the current parameter
  double* scale;  // the size of each component, for the increments
  double* gm;     // G at the point moved the other way
  double* matrix;
};

Scratch scratch_of(std::vector<double>& s, int neq) {
  double* p = s.data();
  return {p, p + neq, p + 2 * neq, p + 3 * neq, p + 4 * neq, p + 5 * neq, p + 6 * neq, p + 7 * neq};
}

// The size of component i for the increments: max(|Y(i)|, |h Y'(i)|, w_i).
void component_scales(int neq, const double* y, const double* yprime, double h, const double* wt,
                      double* scale) {
  for (int i = 0; i < neq; ++i) {
    scale[i] = std::fmax(std::fmax(std::fabs(y[i]), std::fabs(h * yprime[i])), 1.0 / wt[i]);
  }
}

// The increment of the direction (s, s', unit_j): no component moves by more than `relative`
// of its scale, the parameter by no more than `relative` max(|p_j|, typical_j).
double direction_increment(int neq, const double* s, const double* sp, double h,
                           const double* scale, double p, double typical, double relative) {
  double largest = 1.0 / std::fmax(std::fabs(p), typical);
  for (int i = 0; i < neq; ++i) {
    largest = std::fmax(largest, std::fmax(std::fabs(s[i]), std::fabs(h * sp[i])) / scale[i]);
  }
  return relative / largest;
}

// G_Y s + G_Y' s' + G_p_j into sc.gd by a central difference along (s, s', unit_j):
// (G(t, Y + e d) - G(t, Y - e d)) / 2e. Its truncation error is of order e^2 and its rounding
// of order u |G| / e; e = u^(1/3) of the scales balances them at about u^(2/3) = 4e-11 of the
// terms of G. A forward difference (with the optimal sqrt(u)) leaves u |G| / e = 1.5e-8 of the
// terms, which is 1e-6 of a derivative whose terms are 70 times smaller than G's: the
// resistance's term x5 I against the volts of the voltage equation. False when the residual
// function refused a point.
bool directional_residual(int neq, double t, const double* y, const double* yprime, const double* s,
                          const double* sp, int j, double cj, double h, double typical,
                          double increment, const ResidualCallback& callback, const Scratch& sc,
                          long& evaluations) {
  double& p = callback.rdata[j];
  const double p_saved = p;
  // The increment as the parameter represents it, so that state and parameter move along
  // the same direction.
  p = p_saved + direction_increment(neq, s, sp, h, sc.scale, p, typical, increment);
  const double e = p - p_saved;
  int ires = 0;
  for (double* g : {sc.gd, sc.gm}) {
    const double signed_e = g == sc.gd ? e : -e;
    p = p_saved + signed_e;
    for (int i = 0; i < neq; ++i) {
      sc.yt[i] = y[i] + signed_e * s[i];
      sc.ypt[i] = yprime[i] + signed_e * sp[i];
    }
    callback.function(t, sc.yt, sc.ypt, cj, g, ires, callback.rdata, callback.idata,
                      callback.xdata);
    ++evaluations;
    if (ires < 0) break;
  }
  p = p_saved;
  if (ires < 0) return false;
  const double inverse = 0.5 / e;
  for (int i = 0; i < neq; ++i) sc.gd[i] = (sc.gd[i] - sc.gm[i]) * inverse;
  return true;
}

bool evaluate_g0(double t, double* y, double* yprime, double cj, const ResidualCallback& callback,
                 const Scratch& sc, long& evaluations) {
  int ires = 0;
  callback.function(t, y, yprime, cj, sc.g0, ires, callback.rdata, callback.idata, callback.xdata);
  ++evaluations;
  return ires >= 0;
}

// The step's small dense kernels come in one instance per size: for N > 0 every loop over
// the components has a fixed length, and unrolled (the pragmas, which GCC and Clang both
// read) the loops of the few equations of a typical model cost less than their arithmetic
// instead of several times more; N = 0 takes the size at run time. The operations are the
// same in each, and so are the results.

// Solves A X = B in place for the `count` columns of B (n values each) with the factors of
// factor_matrix (the row interchanges in pivots, the multipliers stored negated, the
// reciprocals of the pivots): the operations of dense_lu_solve, with a multiplication by the
// reciprocal where that divides by the pivot (a division's latency would hold up the back
// substitution). Since the multipliers moved with their rows, every interchange comes first,
// and each column is then solved by itself, in registers.
template <int N>
void solve_columns(const double* a, int size, const int* pivots, const double* reciprocals,
                   double* b, int count) {
  const int n = N > 0 ? N : size;
  for (int c = 0; c < count; ++c) {
    double* x = b + static_cast<long>(c) * n;
    for (int k = 0; k < n - 1; ++k) std::swap(x[k], x[pivots[k] - 1]);
#pragma GCC unroll 8
    for (int k = 0; k < n - 1; ++k) {
      const double* m = a + static_cast<long>(k) * n;
      const double t = x[k];
#pragma GCC unroll 8
      for (int i = k + 1; i < n; ++i) x[i] += t * m[i];
    }
#pragma GCC unroll 8
    for (int k = n - 1; k >= 0; --k) {
      const double* u = a + static_cast<long>(k) * n;
      x[k] *= reciprocals[k];
      const double t = -x[k];
#pragma GCC unroll 8
      for (int i = 0; i < k; ++i) x[i] += t * u[i];
    }
  }
}

// LU factors of the step's matrix (a, n x n column-major) by dense_lu_factor's operations:
// rows interchanged for the first largest magnitude of each column (pivots, 1-based), the
// multipliers stored negated, a column whose multiplier is zero left as it is; and the
// reciprocals of the pivots. Unlike there, an interchange moves the multipliers of the
// earlier columns too (the factors of P A = L U). False at an exact zero pivot.
template <int N>
bool factor_matrix(double* a, int size, int* pivots, double* reciprocals) {
  const int n = N > 0 ? N : size;
#pragma GCC unroll 8
  for (int k = 0; k < n - 1; ++k) {
    double* ck = a + static_cast<long>(k) * n;
    int l = k;
    double largest = std::fabs(ck[k]);
#pragma GCC unroll 8
    for (int i = k + 1; i < n; ++i) {
      const double magnitude = std::fabs(ck[i]);
      if (magnitude > largest) {
        largest = magnitude;
        l = i;
      }
    }
    pivots[k] = l + 1;
    if (ck[l] == 0.0) return false;
    for (int j = 0; j < k; ++j)
      std::swap(a[l + static_cast<long>(j) * n], a[k + static_cast<long>(j) * n]);
    std::swap(ck[l], ck[k]);
    const double t = -1.0 / ck[k];
    reciprocals[k] = -t;
#pragma GCC unroll 8
    for (int i = k + 1; i < n; ++i) ck[i] *= t;
#pragma GCC unroll 8
    for (int j = k + 1; j < n; ++j) {
      double* cj = a + static_cast<long>(j) * n;
      const double m = cj[l];
      cj[l] = cj[k];
      cj[k] = m;
      if (m == 0.0) continue;
#pragma GCC unroll 8
      for (int i = k + 1; i < n; ++i) cj[i] += m * ck[i];
    }
  }
  pivots[n - 1] = n;
  const double last = a[static_cast<long>(n) * n - 1];
  reciprocals[n - 1] = 1.0 / last;
  return last != 0.0;
}

// The step's matrix G_Y + cj G_Y' into m and the diagonal of G_Y' into d (gy, gyp, m: n x n
// column-major). Returns whether G_Y' is zero off its diagonal: whether the bits of every
// entry there are those of +0 (a NaN or -0 counts as nonzero), ORed without a branch each.
template <int N>
bool form_matrix(const double* gy, const double* gyp, double cj, int size, double* m, double* d) {
  const int n = N > 0 ? N : size;
  std::uint64_t off_diagonal = 0;
#pragma GCC unroll 8
  for (int c = 0; c < n; ++c) {
    const long offset = static_cast<long>(c) * n;
#pragma GCC unroll 8
    for (int r = 0; r < n; ++r) {
      const double v = gyp[offset + r];
      m[offset + r] = gy[offset + r] + cj * v;
      if (r != c) off_diagonal |= std::bit_cast<std::uint64_t>(v);
    }
    d[c] = gyp[offset + c];
  }
  return off_diagonal == 0;
}

struct SmallKernels {
  bool (*form)(const double* gy, const double* gyp, double cj, int n, double* m, double* d);
  bool (*factor)(double* a, int n, int* pivots, double* reciprocals);
  void (*solve)(const double* a, int n, const int* pivots, const double* reciprocals, double* b,
                int count);
};

template <int N>
constexpr SmallKernels kSmallKernels{&form_matrix<N>, &factor_matrix<N>, &solve_columns<N>};

// The kernels written out for NEQ = 1..8, the general ones (0) for any other size.
constexpr SmallKernels kKernelsBySize[] = {kSmallKernels<0>, kSmallKernels<1>, kSmallKernels<2>,
                                           kSmallKernels<3>, kSmallKernels<4>, kSmallKernels<5>,
                                           kSmallKernels<6>, kSmallKernels<7>, kSmallKernels<8>};

SmallKernels small_kernels(int n) {
  return n >= 1 && n <= 8 ? kKernelsBySize[n] : kKernelsBySize[0];
}

bool all_finite(int n, const double* v) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

}  // namespace

void SensitivityCore::start(ForwardSensitivities& fs, double t, double* y, double* yprime, double h,
                            const ResidualCallback& callback, const CoreWork& work) {
  const int neq = fs.neq_;
  fs.started_ = false;
  fs.valid_ = neq == work.neq && OneBased<int>(work.iwork)[iw::max_order] <= fs.kc_ - 1;
  if (!fs.valid_) return;
  const Scratch sc = scratch_of(fs.scratch_, neq);
  const double sqrt_u = std::sqrt(OneBased<double>(work.rwork)[rw::unit_roundoff]);
  const double cbrt_u = std::cbrt(OneBased<double>(work.rwork)[rw::unit_roundoff]);
  const bool typed = work.component_types != nullptr;
  auto algebraic = [&](int i) { return typed && work.component_types[i] < 0; };

  component_scales(neq, y, yprime, h, work.weights, sc.scale);
  const bool exact = fs.derivatives_ != nullptr;
  if (exact) {
    fs.derivatives_(t, y, yprime, fs.gy_.data(), fs.gyp_.data(), fs.gp_.data(), callback.rdata,
                    callback.idata, callback.xdata);
    ++fs.evaluations_;
  } else if (!evaluate_g0(t, y, yprime, 1.0, callback, sc, fs.evaluations_)) {
    fs.valid_ = false;
    return;
  }
  // The matrix of the unknowns: dG/dY(i) of an algebraic component, dG/dY'(i) of a
  // differential one.
  for (int i = 0; i < neq && exact; ++i) {
    const double* from = (algebraic(i) ? fs.gy_ : fs.gyp_).data() + static_cast<long>(i) * neq;
    std::copy(from, from + neq, sc.matrix + static_cast<long>(i) * neq);
  }
  for (int i = 0; i < neq && !exact; ++i) {
    const bool alg = algebraic(i);
    double del = sqrt_u * (alg ? sc.scale[i] : sc.scale[i] / std::fabs(h));
    std::copy(y, y + neq, sc.yt);
    std::copy(yprime, yprime + neq, sc.ypt);
    double& moved = alg ? sc.yt[i] : sc.ypt[i];
    const double base = moved;
    moved = base + del;
    del = moved - base;
    int ires = 0;
    callback.function(t, sc.yt, sc.ypt, 1.0, sc.gd, ires, callback.rdata, callback.idata,
                      callback.xdata);
    ++fs.evaluations_;
    if (ires < 0) {
      fs.valid_ = false;
      return;
    }
    double* column = sc.matrix + static_cast<long>(i) * neq;
    for (int l = 0; l < neq; ++l) column[l] = (sc.gd[l] - sc.g0[l]) / del;
  }
  int info = 0;
  numerics::dense_lu_factor(sc.matrix, neq, neq, fs.pivots_.data(), info);
  if (info != 0) {
    fs.valid_ = false;
    return;
  }

  for (int j = 0; j < fs.np_; ++j) {
    double* s = fs.value_.data() + static_cast<long>(j) * neq;
    double* sp = fs.derivative_.data() + static_cast<long>(j) * neq;
    for (int i = 0; i < neq; ++i) {
      if (algebraic(i)) s[i] = 0.0;
      sp[i] = 0.0;
    }
    // The equations are linear in the unknowns; with differences the second pass removes
    // what the difference matrix got wrong in the first.
    for (int pass = 0; pass < (exact ? 1 : 2); ++pass) {
      if (exact) {
        fs.product(j, s, sp, sc.gd);
      } else if (!directional_residual(neq, t, y, yprime, s, sp, j, 1.0, h,
                                       fs.typical_[static_cast<std::size_t>(j)], cbrt_u, callback,
                                       sc, fs.evaluations_)) {
        fs.valid_ = false;
        return;
      }
      numerics::dense_lu_solve(sc.matrix, neq, neq, fs.pivots_.data(), sc.gd, 0);
      for (int i = 0; i < neq; ++i) {
        if (algebraic(i)) {
          s[i] -= sc.gd[i];
        } else {
          sp[i] -= sc.gd[i];
        }
      }
    }
    // Column c of the difference array holds every parameter's column c, one after the
    // other, so that the step and the interpolation treat all of them as one vector.
    const long nn = static_cast<long>(neq) * fs.np_;
    double* phi = fs.diff_.data() + static_cast<long>(j) * neq;
    for (int i = 0; i < neq; ++i) {
      phi[i] = s[i];
      phi[nn + i] = h * sp[i];
    }
    if (!all_finite(neq, s) || !all_finite(neq, sp)) fs.valid_ = false;
  }
}

void SensitivityCore::step(ForwardSensitivities& fs, double tcur, double* y, double* yprime,
                           const ResidualCallback& callback, const Tolerances& tolerances,
                           const CoreWork& work) {
  if (!fs.valid_) return;
  const int neq = fs.neq_;
  OneBased<double> rwork(work.rwork);
  OneBased<int> iwork(work.iwork);
  const OneBased<const double> beta(rwork.at(rw::beta_coef));
  const OneBased<const double> gamma(rwork.at(rw::gamma_coef));
  const OneBased<const double> psi(rwork.at(rw::hsum));
  const int k = iwork[iw::order_used];
  const int ns = iwork[iw::const_step_count];
  const int max_order = iwork[iw::max_order];
  const double cj = rwork[rw::lead_coef];
  const double h = psi[1];
  const Scratch sc = scratch_of(fs.scratch_, neq);
  const bool exact = fs.derivatives_ != nullptr;
  // Only the directional differences need the sizes of the components.
  if (!exact) component_scales(neq, y, yprime, h, work.weights, sc.scale);
  bool diagonal = false;
  const SmallKernels kernels = small_kernels(neq);
  if (exact) {
    // The exact matrix of this step's sensitivity equations at the converged point: one
    // solve per parameter gives their solution.
    fs.derivatives_(tcur, y, yprime, fs.gy_.data(), fs.gyp_.data(), fs.gp_.data(), callback.rdata,
                    callback.idata, callback.xdata);
    ++fs.evaluations_;
    diagonal =
        kernels.form(fs.gy_.data(), fs.gyp_.data(), cj, neq, sc.matrix, fs.gyp_diagonal_.data());
    if (!kernels.factor(sc.matrix, neq, fs.pivots_.data(), fs.pivot_reciprocals_.data())) {
      fs.valid_ = false;
      return;
    }
  }

  // Every parameter's sensitivities as one vector of NEQ NP values: the difference columns,
  // the prediction and the update are those of the states, applied to all of them at once.
  const int nn = neq * fs.np_;
  auto phi = [&fs, nn](int col) { return fs.diff_.data() + static_cast<long>(col - 1) * nn; };
  double* s_all = fs.value_.data();
  double* sp_all = fs.derivative_.data();
  double* e_all = fs.correction_.data();
  // Until the first step Phi_2 holds H0 s'(t0); the states' Phi_2 followed every change of H
  // before that step was accepted, and psi(1) is the H it was taken with.
  if (!fs.started_) {
    double* p2 = phi(2);
    for (int i = 0; i < nn; ++i) p2[i] = h * sp_all[i];
  }
  // The differences scaled as the states' are (columns ns + 1 .. k + 1, and ns >= 1 after
  // every step; the others by 1, exactly) and the prediction from them, as the states'
  // corrector predicts: two columns a pass, the sums taken in the same order.
  assert(ns >= 1);
  {
    const double* p1 = phi(1);
    for (int i = 0; i < nn; ++i) {
      s_all[i] = p1[i];
      sp_all[i] = 0.0;
    }
    for (int col = 2; col <= k + 1; col += 2) {
      double* p = phi(col);
      const double g = gamma[col];
      const double b = col > ns ? beta[col] : 1.0;
      if (col == k + 1) {
        for (int i = 0; i < nn; ++i) {
          const double v = b * p[i];
          p[i] = v;
          s_all[i] += v;
          sp_all[i] += g * v;
        }
        break;
      }
      double* q = phi(col + 1);
      const double gq = gamma[col + 1];
      const double bq = col + 1 > ns ? beta[col + 1] : 1.0;
      for (int i = 0; i < nn; ++i) {
        const double v = b * p[i];
        const double w = bq * q[i];
        p[i] = v;
        q[i] = w;
        s_all[i] = s_all[i] + v + w;
        sp_all[i] = sp_all[i] + g * v + gq * w;
      }
    }
  }

  if (exact) {
    // With the BDF formula s' = s'_pred + cj (s - s_pred) the sensitivity equations
    // G_Y s + G_Y' s' + G_p = 0 read (G_Y + cj G_Y') s = -(G_Y' (s'_pred - cj s_pred) + G_p):
    // one solve for every parameter, whose right side needs G_Y' alone. Where G_Y' is
    // diagonal (each Y' in its own equation only), that is one product per component.
    const double* gyp = fs.gyp_.data();
    if (diagonal) {
      // The diagonal once for every parameter, so that one loop runs over all of them.
      double* d = fs.gyp_diagonal_.data();
      for (int j = 1; j < fs.np_; ++j) std::copy(d, d + neq, d + static_cast<long>(j) * neq);
      const double* gp = fs.gp_.data();
      for (int i = 0; i < nn; ++i) e_all[i] = gp[i] + d[i] * (sp_all[i] - cj * s_all[i]);
    }
    for (int j = 0; j < fs.np_ && !diagonal; ++j) {
      const long offset = static_cast<long>(j) * neq;
      const double* gp = fs.gp_.data() + offset;
      const double* s = s_all + offset;
      const double* sp = sp_all + offset;
      double* x = e_all + offset;
      for (int i = 0; i < neq; ++i) {
        sc.e[i] = sp[i] - cj * s[i];
        x[i] = gp[i];
      }
      for (int c = 0; c < neq; ++c) {
        const double* column = gyp + static_cast<long>(c) * neq;
        for (int i = 0; i < neq; ++i) x[i] += column[i] * sc.e[c];
      }
    }
    kernels.solve(sc.matrix, neq, fs.pivots_.data(), fs.pivot_reciprocals_.data(), e_all, fs.np_);
    fs.iterations_ += fs.np_;
    // e_all: the correction s - s_pred, for the update of the differences. (s' is not
    // needed: it follows from the differences where it is read.)
    for (int i = 0; i < nn; ++i) {
      const double corrected = -e_all[i];
      e_all[i] = corrected - s_all[i];
      s_all[i] = corrected;
    }
  } else {
    std::fill(e_all, e_all + nn, 0.0);
  }
  // The directional differences' corrector: its damping and increments as the states' are.
  const double factor = exact ? 0.0 : 2.0 / (cj / rwork[rw::matrix_lead_coef] + 1.0);
  const double first_rate_factor = rwork[rw::rate_factor];
  const double cbrt_u = exact ? 0.0 : std::cbrt(rwork[rw::unit_roundoff]);
  for (int j = 0; j < fs.np_ && !exact; ++j) {
    double* s = s_all + static_cast<long>(j) * neq;
    double* sp = sp_all + static_cast<long>(j) * neq;
    double* e = e_all + static_cast<long>(j) * neq;
    double norm0 = 0.0;
    bool converged = false;
    for (int m = 0; m < kMaxIterations; ++m) {
      if (!directional_residual(neq, tcur, y, yprime, s, sp, j, cj, h,
                                fs.typical_[static_cast<std::size_t>(j)], cbrt_u, callback, sc,
                                fs.evaluations_)) {
        fs.valid_ = false;
        return;
      }
      ++fs.iterations_;
      numerics::vector_scale(neq, factor, sc.gd, 1);
      linear_solve(sc.gd, work);
      double sum = 0.0;
      for (int i = 0; i < neq; ++i) {
        const int ti = tolerances.vector == 1 ? i : 0;
        const double weight = tolerances.rtol[ti] * std::fabs(s[i]) + tolerances.atol[ti];
        s[i] -= sc.gd[i];
        sp[i] -= cj * sc.gd[i];
        e[i] -= sc.gd[i];
        const double d = sc.gd[i] / weight;
        sum += d * d;
      }
      const double dnorm = std::sqrt(sum / neq);
      if (!(dnorm == dnorm)) break;  // NaN
      double rate_factor = first_rate_factor;
      if (m == 0) {
        norm0 = dnorm;
      } else {
        const double rate = std::pow(dnorm / norm0, 1.0 / m);
        // A correction that no longer shrinks is the floor of the differences: the noise of
        // G and the resolution of Y + e s in Y. Iterating on cannot lower it.
        if (rate >= kStallRate) {
          converged = rate < kDivergentRate;
          break;
        }
        rate_factor = rate / (1.0 - rate);
      }
      if (rate_factor * dnorm <= kSensitivityTolerance) {
        converged = true;
        break;
      }
      converged = m + 1 == kMaxIterations;  // the last iteration's result stands
    }
    if (!converged) {
      fs.valid_ = false;
      return;
    }
  }
  if (!all_finite(nn, s_all)) {
    fs.valid_ = false;
    return;
  }

  // The differences, updated with the order of the step as the states' are: Phi_(k+2) = e,
  // Phi_(k+1) += e, then Phi_c += Phi_(c+1) from c = k down, two columns a pass.
  {
    double* p = phi(k + 1);
    if (k < max_order) {
      double* top = phi(k + 2);
      for (int i = 0; i < nn; ++i) {
        top[i] = e_all[i];
        p[i] += e_all[i];
      }
    } else {
      for (int i = 0; i < nn; ++i) p[i] += e_all[i];
    }
  }
  for (int col = k; col >= 1; col -= 2) {
    double* p = phi(col);
    const double* q = phi(col + 1);
    if (col == 1) {
      for (int i = 0; i < nn; ++i) p[i] += q[i];
      break;
    }
    double* r = phi(col - 1);
    for (int i = 0; i < nn; ++i) {
      const double sum = p[i] + q[i];
      p[i] = sum;
      r[i] += sum;
    }
  }
  fs.started_ = true;
}

void SensitivityCore::output(ForwardSensitivities& fs, double tcur, double t,
                             const CoreWork& work) {
  if (!fs.valid_) return;
  // Only the weights: the values follow when they are read.
  fs.out_order_ = OneBased<int>(work.iwork)[iw::order_used];
  interpolation_weights(tcur, t, fs.out_order_, OneBased<double>(work.rwork).at(rw::hsum),
                        fs.out_pc_.data(), fs.out_dc_.data());
  std::fill(fs.out_ready_.begin(), fs.out_ready_.end(), 0);
}

}  // namespace detail

bool root_time_sensitivity(RootFunction ROOTFN, int NEQ, double T, const double* Y,
                           const double* YPRIME, int NRT, int root_index, double* RDATA, int* IDATA,
                           void* XDATA, ForwardSensitivities& sensitivities, double* dtdp) {
  ForwardSensitivities& fs = sensitivities;
  if (NRT > fs.nrt_ || NEQ != fs.neq_ || root_index < 1 || root_index > NRT) return false;
  const int neq = NEQ;
  double* g0 = fs.scratch_.data() + 7 * neq + neq * neq;
  double* g1 = g0 + NRT;
  double* yt = fs.scratch_.data();
  const double sqrt_u = std::sqrt(DBL_EPSILON);
  const int r = root_index - 1;

  double ymax = 0.0;
  for (int i = 0; i < neq; ++i) ymax = std::fmax(ymax, std::fabs(Y[i]));
  auto scale = [&](int i) { return std::fmax(std::fmax(std::fabs(Y[i]), sqrt_u * ymax), DBL_MIN); };

  ROOTFN(NEQ, T, Y, YPRIME, NRT, g0, RDATA, IDATA, XDATA);

  // g_t + g_Y Y': along the solution, Y moved by e Y' and t by e.
  double largest = 1.0 / std::fmax(std::fabs(T), 1.0);
  for (int i = 0; i < neq; ++i) largest = std::fmax(largest, std::fabs(YPRIME[i]) / scale(i));
  double e = sqrt_u / largest;
  const double tt = T + e;
  e = tt - T;
  for (int i = 0; i < neq; ++i) yt[i] = Y[i] + e * YPRIME[i];
  ROOTFN(NEQ, tt, yt, YPRIME, NRT, g1, RDATA, IDATA, XDATA);
  const double rate = (g1[r] - g0[r]) / e;
  if (!(std::fabs(rate) > 0.0) || !std::isfinite(rate)) return false;

  for (int j = 0; j < fs.np_; ++j) {
    const double* s = fs.value(j);
    double& p = RDATA[j];
    const double p_saved = p;
    largest = 1.0 / std::fmax(std::fabs(p), fs.typical_[static_cast<std::size_t>(j)]);
    for (int i = 0; i < neq; ++i) largest = std::fmax(largest, std::fabs(s[i]) / scale(i));
    p = p_saved + sqrt_u / largest;
    e = p - p_saved;
    for (int i = 0; i < neq; ++i) yt[i] = Y[i] + e * s[i];
    ROOTFN(NEQ, T, yt, YPRIME, NRT, g1, RDATA, IDATA, XDATA);
    p = p_saved;
    dtdp[j] = -((g1[r] - g0[r]) / e) / rate;
    if (!std::isfinite(dtdp[j])) return false;
  }
  return true;
}

}  // namespace cellfit::dae
