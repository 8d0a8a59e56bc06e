// Internal pieces of the SQP optimizer: the main iteration, the constrained least-squares
// subproblem chain and the small kernels it is built on.
//
// Conventions as in the public header: every array argument points to its element 1, element
// numbers keep their 1-based meaning, matrices are column-major with an explicit leading
// dimension. Nothing here allocates or throws; failures come back as a mode:
//   1 success, 2 more equality rows than unknowns (or an empty problem), 3 iteration limit of
//   the nonnegative least-squares solver, 4 incompatible inequality constraints, 5 singular E,
//   6 singular equality matrix, 7 rank-deficient unconstrained least-squares problem.
#pragma once

#include <cmath>

namespace cellfit::sqp::detail {

// Singularity threshold of the subproblem and of the factor update.
inline constexpr double kEpmach = 2.22e-16;

// Values the optimizer keeps between the calls of one run (one set per process).
struct OptimizerState {
  int iteration_limit = 0;
  bool exact_line_search = false;  // requested by acc < 0 or NaN; served by backtracking
  double tol = 0.0;                // 10 * |acc|
  int reset_count = 0;
  int np = 0;             // n + 1, the unknowns of the augmented subproblem
  int packed_length = 0;  // n * np / 2, the packed LDL' factor of order n
  int factor_length = 0;  // packed_length + 1, including the augmented weight
  int line_search_count = 0;
  double alpha = 1.0;
  double t0 = 0.0;  // merit value at x0
  double t = 0.0;   // merit value at the trial point
  double f0 = 0.0;  // f(x0)
  double h3 = 0.0;  // directional derivative of the merit function along s (scaled with s)
  // Evaluations still owed at a start point moved into the bounds: 2 f and cv, 1 g and a.
  int start_evaluations = 0;
};

// The process-wide state (exposed for tests).
OptimizerState& optimizer_state();

// Required lengths of w and jw: il and im of the workspace formula. il grows only when
// la > m leaves the subproblem storage short (for la = max(1, m) it never does).
int required_real_workspace(int m, int meq, int la, int n);
int required_integer_workspace(int m, int meq, int n);

// Runs the optimizer from where the previous call stopped to the next return. The pointers
// are the blocks of w (mu, L, x0, r, s, u, v and the subproblem storage `rest`).
void sqp_iterate(int m, int meq, int la, int n, double* x, const double* xl, const double* xu,
                 double f, const double* cv, double* g, double* a, double& acc, int& iter,
                 int& mode, double* mu, double* l, double* x0, double* r, double* s, double* u,
                 double* v, double* rest, int* jw);

// f + sum_j mu(j) * max(-cv(j), cv(j) for equalities else 0).
double merit_value(double f, const double* cv, const double* mu, int m, int meq);

// Replaces the packed factorization L D L' of order n by that of L D L' + sigma z z'.
// z is overwritten; w (n values) is work space, touched only when sigma < 0. sigma = 0 changes
// nothing. A negative update that would lose definiteness keeps D positive.
void ldl_rank_one_update(int n, double* l, double* z, double sigma, double* w);

// Euclidean norm of x(1), x(1 + inc), ... (n elements) without overflow or underflow;
// 0 when n < 1.
double sqp_norm2(int n, const double* x, int inc);

// Plane rotation with cs * a + sn * b = r, cs * b - sn * a = 0.
void givens_construct(double a, double b, double& cs, double& sn, double& r);

// (x, y) := (cs x + sn y, cs y - sn x) for n element pairs.
void givens_apply(int n, double* x, int incx, double* y, int incy, double cs, double sn);

// Householder transformation I + u u' / (up u(p)) acting on elements p and l1..m.
// mode 1 constructs it from u (u(p) and up then hold it) and applies it; mode 2 applies one
// constructed before. Vector k of y starts at y + (k - 1) * icv, its element i at offset
// (i - 1) * ice. Does nothing when p <= 0, p >= l1 or l1 > m.
void householder_transform(int mode, int p, int l1, int m, double* u, int iue, double& up,
                           double* y, int ice, int icv, int ncv);

// Whether a bound value is a bound: NaN and infinite values stand for none on that side.
inline bool is_bound(double b) {
  return std::isfinite(b);
}

// Clips x into [lo, hi] element by element; a bound that is not is_bound clips nothing.
// Returns whether some element changed.
bool clip_to_bounds(int n, double* x, const double* lo, const double* hi);

// Minimizes ||A x - b|| subject to x >= 0 (A m x n, leading dimension mda). A, b are
// overwritten; w (n) returns the dual vector, z (m) is work space, index (n) the index set.
void nonnegative_lsq(double* a, int mda, int m, int n, double* b, double* x, double& rnorm,
                     double* w, double* z, int* index, int& mode);

// Minimizes ||x|| subject to G x >= h (G m x n, leading dimension mg) through the dual
// nonnegative least-squares problem. w needs (n + 1) * (m + 2) + 2 m elements; on success its
// first m elements are the multipliers. index needs m elements.
void least_distance(const double* g, int mg, int m, int n, const double* h, double* x,
                    double& xnorm, double* w, int* index, int& mode);

// Minimizes ||E x - f|| subject to G x >= h (E me x n with me >= n). E, f, G, h are
// overwritten. w as for least_distance with m = mg; multipliers at its start.
void lsq_inequality(double* e, int le, int me, double* f, double* g, int lg, int mg, int n,
                    double* h, double* x, double& xnorm, double* w, int* jw, int& mode);

// Minimizes ||E x - f|| subject to C x = d and G x >= h (C mc x n, E me x n with me >= n,
// G mg x n). On return the first mc + mg elements of w hold the multipliers (equalities
// first); x is 0 after a failure before the solve. C, E, G, h are overwritten, and f too when
// mc = 0 (the reduced problem then works in place). Workspace: (n - mc + 1) (mg + 2) + 2 mg +
// 2 mc elements of w, plus (me + mg) (n - mc) + me when mc > 0; max(mg, n - mc) of jw.
void lsq_equality(double* c, double* d, double* e, double* f, double* g, double* h, int lc, int mc,
                  int le, int me, int lg, int mg, int n, double* x, double& xnorm, double* w,
                  int* jw, int& mode);

// Unconstrained least squares min ||E x - f|| (E me x n, me >= n) by Householder QR with
// column pivoting; mode 7 when the numerical rank (tolerance tau relative to the largest
// diagonal element) is below n. E, f are overwritten; jw (n) is work space.
void householder_lsq(double* e, int le, int me, int n, double* f, double tau, double* x,
                     double& rnorm, int* jw, int& mode);

// The quadratic subproblem min 1/2 s' B s + g' s subject to the linearized constraints and
// lo <= s <= hi (bounds that are not is_bound omitted), with B = L D L' packed in l. nl = n (n + 1)
// / 2 + 1 is the ordinary problem; any other nl is the augmented problem of n = (variables + 1)
// unknowns whose last weight is l(nl). s is always clipped into [lo, hi]; r(1..m) receives the
// multipliers on success.
void lsq_subproblem(int m, int meq, int n, int nl, int la, const double* l, const double* g,
                    const double* a, const double* cv, const double* lo, const double* hi,
                    double* s, double* r, double* w, int* jw, int& mode);

}  // namespace cellfit::sqp::detail
