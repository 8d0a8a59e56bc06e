// The DAE integrator: a variable-order, variable-step BDF method for implicit systems
// G(t, y, y') = 0 with consistent initial values, a dense finite-difference iteration matrix
// and root finding.
//
// Every array argument is a pointer to its element 1; element numbers (INFO(8), IWORK(40 + i),
// RWORK(3) ...) keep their 1-based meaning, and cellfit/dae/work_arrays.hpp names them.
// The integrator allocates nothing: all its state lives in RWORK, IWORK and INFO(1) between
// calls, apart from the message writer's settings and the root search's secant state, so
// only one integration may run at a time.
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

// Advances the solution from T toward TOUT (one call per output time); on return IDID says
// what happened:
// 3 TOUT reached, 5 a root found (ROOTFLAGS says which), -1 500 steps taken, -2 tolerances
// enlarged, -3 a weight became <= 0, -6..-14 step or initial-value failures, -33 invalid
// input. After a negative IDID, INFO(1) is -1.
void dae_integrate(ResidualFunction RESFN, const int& NEQ, double& T, double* Y, double* YPRIME,
                   const double& TOUT, int* INFO, double* RTOL, double* ATOL, int& IDID,
                   double* RWORK, const int& LRW, int* IWORK, const int& LIW, double* RDATA,
                   int* IDATA, UnusedRoutine JACFN, UnusedRoutine PSOL, void* XDATA,
                   UnusedRoutine SENSITIVITY_1, UnusedRoutine SENSITIVITY_2,
                   UnusedRoutine SENSITIVITY_3, UnusedRoutine SENSITIVITY_4, RootFunction ROOTFN,
                   const int& NRT, int* ROOTFLAGS);

}  // namespace cellfit::dae
