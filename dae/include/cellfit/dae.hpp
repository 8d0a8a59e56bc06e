// The DAE integrator: a variable-order, variable-step BDF method for implicit systems
// G(t, y, y') = 0 with consistent initial values, a dense finite-difference iteration matrix
// and root finding.
//
// Every array argument is a pointer to its element 1; element numbers (INFO(8), IWORK(40 + i),
// RWORK(3) ...) keep their 1-based meaning, and cellfit/dae/work_arrays.hpp names them.
// The integrator allocates nothing: all its state lives in RWORK, IWORK and INFO(1) between
// calls, apart from the message writer's settings and the root search's secant state, which
// live in a DaeContext. The overload of dae_integrate that takes a DaeContext uses the
// caller's; integrations with contexts of their own share nothing mutable and may run on
// several threads at once (their messages go to the one console and may interleave there).
// The entry without one uses a single process-wide context, so only one such integration may
// run at a time.
#pragma once

#include "cellfit/dae/work_arrays.hpp"

namespace cellfit::dae {

// G(T, Y, YPRIME) into GVAL. IRES is 0 on entry; set it to -1 when Y or YPRIME lie outside
// the region where G is defined (the integrator retries with a smaller step) or to -2 to stop
// the integration. CFAC is the factor of dG/dY' in the iteration matrix (may be ignored).
using ResidualFunction = void (*)(const double& T, const double* Y, const double* YPRIME,
                                  const double& CFAC, double* GVAL, int& IRES, double* RDATA,
                                  int* IDATA, void* XDATA);

// The NRT root-function values at T into RVAL; Y and YPRIME are the solution at T.
using RootFunction = void (*)(const int& NEQ, const double& T, const double* Y,
                              const double* YPRIME, const int& NRT, double* RVAL, double* RDATA,
                              int* IDATA, void* XDATA);

// Routines of option families the integrator does not support (user iteration matrix,
// preconditioner, sensitivities): part of the argument list only, never called.
using UnusedRoutine = void (*)();

// The integrator's state outside its work arrays. Owned by the caller and handed to every call
// of the integrations it serves; one context serves one integration at a time (integrations
// that run one after the other, such as the steps of a cycle, may share it).
class ForwardSensitivities;
struct DaeContext {
  // The message writer: the output connection, resolved on first use to the console's number
  // (the lines go to textio::console()), and the print switch; with it off no message is
  // written.
  struct MessageSettings {
    int unit = 0;  // 0 until resolved
    bool print = true;
  };
  // The secant state of the root search, carried from one stage of a search to the next; no
  // search relies on what an earlier one left here.
  struct RootSearch {
    double xtrial = 0.0;
    double rweight = 1.0;
    int idecide = 0;   // the function that guides the secant step
    int lastside = 0;  // 1: the last replacement moved the right end, 0: the left end
  };
  MessageSettings messages;
  RootSearch root_search;
  // When set, the integrations of this context also integrate these forward sensitivities
  // (cellfit/dae/sensitivities.hpp); null, nothing of them runs.
  ForwardSensitivities* sensitivities = nullptr;
};

// Advances the solution of G(T, Y, Y') = 0 from T toward TOUT, one call per output time.
//
// Arguments (all by reference, arrays as pointers to element 1):
//   RESFN     residual function; called with IRES = 0.
//   NEQ       number of equations, >= 1.
//   T         in: the time of Y and YPRIME (on a continuation call: T of the last return);
//             out: the time the returned Y and YPRIME belong to.
//   Y, YPRIME NEQ values. First call: initial values; with INFO(11) = 1 the algebraic
//             components of Y and all of YPRIME are only starting guesses. Out: the solution
//             and its derivative at the returned T.
//   TOUT      output time of this call, beyond T in the direction of integration.
//   INFO      the 30 options (names in work_arrays.hpp). Supported: INFO(1) task state
//             (0 first call, 1 continuation, -1 set after an error), INFO(2) vector
//             tolerances, INFO(7) HMAX = RWORK(2), INFO(8) H0 = RWORK(3), INFO(9) MAXORD =
//             IWORK(3), INFO(11) = 1 consistent initial values from the component types in
//             IWORK(41 .. 40 + NEQ) (> 0 differential, < 0 algebraic). Every element is
//             range-checked on the first call; a valid value of an option this integrator
//             does not support (INFO(3) .. INFO(6), INFO(10), INFO(11) >= 2, INFO(12) ..
//             INFO(18), INFO(19) .. INFO(30) other than 0, INFO(27) other than 0 or 1) is
//             rejected like an invalid one. Written: INFO(1) (1 after the first step, -1 after
//             a negative IDID) and INFO(27) (0 becomes 1 on every entry).
//   RTOL, ATOL relative and absolute tolerances, NEQ values (INFO(2) = 1) or one value
//             (INFO(2) = 0), >= 0 and not all zero. Multiplied by the printed factor only
//             when IDID = -2 is returned. The finite-difference increment of column j of the
//             iteration matrix is sqrt(u) max(|Y(j)|, |H YPRIME(j)|, w_j) with the error weight
//             w_j = RTOL |Y(j)| + ATOL. Where that comes out an exactly zero column or a
//             singular matrix (a component at 0 with an ATOL so small that the increment is
//             lost in the rounding of the residual), the matrix is formed once more with every
//             increment at least w_j, and IDID = -8 means that this matrix was singular too.
//             An increment only partly lost (a wrong column that is not zero) is not caught:
//             the step then fails to converge instead (IDID = -7).
//   IDID      out: the outcome (below). Read only when INFO(1) = -1, to print it.
//   RWORK, LRW real work array and its length, LRW >= LENRW =
//             60 + 3 NEQ + KC NEQ + 3 NRT + NEQ^2 with KC = MAXORD + 1 (at least 4 when
//             INFO(11) = 1): NEQ^2 + 9 NEQ + 3 NRT + 60 with MAXORD 5 and INFO(11) = 1.
//             In: RWORK(2) HMAX, RWORK(3) H0. Out: RWORK(3) the next step size, RWORK(4) the
//             time reached, the rest state to be left untouched between calls.
//   IWORK, LIW integer work array and its length, LIW >= LENIW = 40 + LENID + NEQ, LENID =
//             NEQ when INFO(11) = 1, else 0. In: IWORK(3) MAXORD, IWORK(41 ..) component
//             types. Out: counters IWORK(11) steps, (12) residual evaluations, (13) iteration
//             matrices, (14) error-test failures, (15) convergence failures, (17) LENIW,
//             (18) LENRW, (19) Newton iterations, (36) root-function evaluations.
//   RDATA, IDATA, XDATA  handed unchanged to RESFN and ROOTFN.
//   JACFN, PSOL, SENSITIVITY_1 .. 4  never called.
//   ROOTFN, NRT  NRT >= 0 root functions; never called when NRT = 0.
//   ROOTFLAGS NRT values, out after IDID = 5: 1 for each function with a root at T, else 0.
//
// IDID on return:
//    3  TOUT reached; T = TOUT, Y and YPRIME interpolated there.
//    5  a root: T lies at most 100 u (|last step| + |TCUR|) past a sign change of some root
//       function, on the side of its new sign (or at an exact zero); ROOTFLAGS marks the
//       functions concerned; Y, YPRIME interpolated at T. The next call continues from there
//       and does not report the same root again.
//   -1  500 steps taken in this call before TOUT; -2 too much accuracy requested (RTOL and
//       ATOL enlarged); -3 some error weight became <= 0; -6 .. -11 the step failed (error
//       test, corrector, singular matrix, IRES = -1 repeatedly, IRES = -2); -8, -11, -12 the
//       consistent initial values could not be computed. T is then the time reached, Y and
//       YPRIME the solution there; messages prefixed "DAEINT--" on the console say why.
//  -33  invalid input: one message, the integration is not advanced.
// After a negative IDID INFO(1) is -1; a call with INFO(1) still -1 only prints three lines
// and returns unchanged; setting INFO(1) = 1 resumes (with another 500 steps, or with the
// enlarged tolerances).
//
// Allocates nothing and throws nothing (apart from what writing a message to the console
// may do). Uses the process-wide context (see the top of this file).
void dae_integrate(ResidualFunction RESFN, const int& NEQ, double& T, double* Y, double* YPRIME,
                   const double& TOUT, int* INFO, double* RTOL, double* ATOL, int& IDID,
                   double* RWORK, const int& LRW, int* IWORK, const int& LIW, double* RDATA,
                   int* IDATA, UnusedRoutine JACFN, UnusedRoutine PSOL, void* XDATA,
                   UnusedRoutine SENSITIVITY_1, UnusedRoutine SENSITIVITY_2,
                   UnusedRoutine SENSITIVITY_3, UnusedRoutine SENSITIVITY_4, RootFunction ROOTFN,
                   const int& NRT, int* ROOTFLAGS);

// The same integration with the message settings and root-search state of `context`.
void dae_integrate(ResidualFunction RESFN, const int& NEQ, double& T, double* Y, double* YPRIME,
                   const double& TOUT, int* INFO, double* RTOL, double* ATOL, int& IDID,
                   double* RWORK, const int& LRW, int* IWORK, const int& LIW, double* RDATA,
                   int* IDATA, UnusedRoutine JACFN, UnusedRoutine PSOL, void* XDATA,
                   UnusedRoutine SENSITIVITY_1, UnusedRoutine SENSITIVITY_2,
                   UnusedRoutine SENSITIVITY_3, UnusedRoutine SENSITIVITY_4, RootFunction ROOTFN,
                   const int& NRT, int* ROOTFLAGS, DaeContext& context);

}  // namespace cellfit::dae
