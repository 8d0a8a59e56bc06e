// Sequential least-squares quadratic programming: minimizes f(x) subject to m general
// constraints (the first meq equalities c_j(x) = 0, the rest c_j(x) >= 0) and simple bounds
// xl <= x <= xu, by reverse communication.
//
// Every array argument is a pointer to its element 1; matrices are column-major.
#pragma once

namespace cellfit::sqp {

// One step of the protocol. Call first with mode = 0 and f, cv, g, a evaluated at x; after
// each return evaluate at the x the optimizer has placed there what `mode` asks for and call
// again:
//   mode  1: evaluate f and cv;  mode -1: evaluate g and a;
//   mode  0: converged (x is the solution);
//   mode 2..9: failure (see the mode table of the optimizer); mode >= 10010: workspace too
//   small, 1000 * max(10, il) + max(10, im) with il, im the needed lengths of w and jw.
// A NaN or infinite element of xl or xu means no bound on that side. A starting x outside its
// bounds is moved into them on the first call, each element to its nearest bound; the values
// supplied with it then belong to the old point, so the first returns ask for f and cv
// (mode 1) and then for g and a (mode -1) at the moved x, and the run starts from there (iter
// stays 0 until then). acc is replaced by |acc| on the first call; a negative acc
// (a request for an exact line search) is served by the same backtracking line search as a
// positive one. iter holds the iteration limit on the first call and the number of iterations
// started on return. Between calls the caller changes nothing but what the mode asks for.
// Needs n + 1 elements in g and la x (n + 1) in a; the last ones belong to the optimizer.
// No allocation, no exceptions.
// Not reentrant: one optimization at a time (OptimizerState is process-wide).
void sqp_minimize(const int& m, const int& meq, const int& la, const int& n, double* x,
                  const double* xl, const double* xu, const double& f, const double* cv, double* g,
                  double* a, double& acc, int& iter, int& mode, double* w, const int& len_w,
                  int* jw, const int& len_jw);

}  // namespace cellfit::sqp
