// Root finding: watches the caller's root functions for sign changes and exact zeros over the
// part of the time axis each step covers, and locates the first root with a weighted secant
// (Illinois) search.
#pragma once

#include "cellfit/dae.hpp"

namespace cellfit::dae::detail {

using RootSearch = DaeContext::RootSearch;

// check_roots modes.
inline constexpr int roots_at_start = 1;         // when the integration starts
inline constexpr int roots_at_continuation = 2;  // at the start of every continuation call
inline constexpr int roots_after_step = 3;       // after every successful step

// check_roots outcomes.
inline constexpr int no_root = 0;
inline constexpr int root_found = 1;      // TRLEFT = RWORK(51) is the root, Y and YP are there
inline constexpr int zero_at_start = -1;  // mode 1: a function zero at T and at T + D

// The caller's root functions and the data handed unchanged to them.
struct RootCallback {
  RootFunction function;
  double* rdata;
  int* idata;
  void* xdata;
};

// One root check in the given mode, its secant search in `search`. TCUR is the time reached, TOUT
// the output time of the call; diff (column length diff_ld), hsum (RWORK(39..44)) and kused
// describe the interpolating polynomial of the last step. Y and YP are overwritten with the
// interpolated (or extrapolated) solution at the evaluation times. rleft, rright, rtrial are the
// NRT-value slots of RWORK; RWORK(51) (TRLEFT), RWORK(52) (TRET), IWORK(36) (evaluation count) and
// IWORK(40) (root-found flag) are read and written as the modes require. rootflags is set to
// 0 everywhere and then to 1 for the functions with a root at the returned time. u is the
// unit roundoff, info3 = INFO(3). Returns one of the outcomes above.
int check_roots(RootSearch& search, int mode, const RootCallback& callback, int nrt, int neq,
                double tcur, double tout, double* y, double* yp, const double* diff, int diff_ld,
                const double* hsum, int kused, double* rleft, double* rright, double* rtrial,
                int* rootflags, double u, int info3, double* RWORK, int* IWORK);

// locate_root searchflag values.
inline constexpr int search_start = 0;        // in: start a search of (x0, x1]
inline constexpr int search_evaluate = 1;     // out: evaluate at x into rtrial and call again;
                                              // in: rtrial holds the values at x
inline constexpr int search_root = 2;         // out: root found at x (= x1)
inline constexpr int search_zero_at_end = 3;  // out: no sign change, a function is 0 at x = x1
inline constexpr int search_no_root = 4;      // out: no root in (x0, x1], x = x1

// One stage of the search for the first root of the nrt functions in (x0, x1], whose values
// at x0 are in rleft and at x1 in rright. x0, x1, rleft and rright shrink to the bracket. With
// 2, 3 and 4 rtrial holds the values at x and rootflags marks the functions with a root
// there (3, 4: those exactly zero). The secant state between the stages of one search is kept
// in `s`, so searches that share one must not interleave.
void locate_root(RootSearch& s, int nrt, double hroot, int& searchflag, double& x0, double& x1,
                 double* rleft, double* rright, double* rtrial, double& x, int* rootflags);

}  // namespace cellfit::dae::detail
