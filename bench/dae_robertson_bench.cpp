// Robertson's kinetics as an index-1 DAE, integrated to t = 4e5 on the cell simulation's path
// (vector tolerances, H0 = 0.01, consistent initial values, one root function that never
// fires), one output per decade. Reports the steps, residual evaluations and iteration
// matrices of one integration.
#include <benchmark/benchmark.h>

#include <vector>

#include "cellfit/dae.hpp"

namespace {

using namespace cellfit::dae;

void Robertson(const double&, const double* y, const double* yp, const double&, double* g, int&,
               double*, int*, void*) {
  g[0] = yp[0] + 0.04 * y[0] - 1e4 * y[1] * y[2];
  g[1] = yp[1] - 0.04 * y[0] + 1e4 * y[1] * y[2] + 3e7 * y[1] * y[1];
  g[2] = y[0] + y[1] + y[2] - 1.0;
}

void NeverZero(const int&, const double&, const double* y, const double*, const int&, double* r,
               double*, int*, void*) {
  r[0] = y[0] + 1.0;
}

void NoRoutine() {}

void BM_RobertsonTo4e5(benchmark::State& state, double tol) {
  constexpr int neq = 3;
  constexpr int nrt = 1;
  constexpr int lrw = neq * neq + 9 * neq + 3 * nrt + 60;
  constexpr int liw = 40 + 2 * neq;
  std::vector<double> rwork(lrw);
  std::vector<int> iwork(liw);
  double rdata[1] = {0.0};
  int idata[1] = {0};
  int rootflags[nrt] = {0};
  int steps = 0;
  int residuals = 0;
  int matrices = 0;
  bool failed = false;
  for (auto _ : state) {
    std::fill(rwork.begin(), rwork.end(), 0.0);
    std::fill(iwork.begin(), iwork.end(), 0);
    int info[info::size] = {};
    info[info::vector_tolerances - 1] = 1;
    info[info::initial_step_given - 1] = 1;
    info[info::initial_values - 1] = 1;
    rwork[rw::step_size - 1] = 0.01;
    iwork[iw::component_types - 1] = 2;
    iwork[iw::component_types] = 2;
    iwork[iw::component_types + 1] = -1;
    double rtol[neq] = {tol, tol, tol};
    double atol[neq] = {tol, 0.1 * tol, tol};
    double y[neq] = {1.0, 0.0, 0.0};
    double yprime[neq] = {0.0, 0.0, 0.0};
    double t = 0.0;
    int idid = 0;
    for (double tout = 0.4; tout < 5e5; tout *= 10.0) {
      dae_integrate(Robertson, neq, t, y, yprime, tout, info, rtol, atol, idid, rwork.data(), lrw,
                    iwork.data(), liw, rdata, idata, NoRoutine, NoRoutine, nullptr, NoRoutine,
                    NoRoutine, NoRoutine, NoRoutine, NeverZero, nrt, rootflags);
      if (idid != 3) failed = true;
    }
    benchmark::DoNotOptimize(y);
    steps = iwork[iw::step_count - 1];
    residuals = iwork[iw::residual_count - 1];
    matrices = iwork[iw::matrix_count - 1];
  }
  if (failed) state.SkipWithError("the integration did not reach every output time");
  state.counters["steps"] = steps;
  state.counters["residuals"] = residuals;
  state.counters["matrices"] = matrices;
}
// Tolerances 1e-4 and 1e-6 (ATOL(2) a tenth of that: y2 stays below 4e-5).
BENCHMARK_CAPTURE(BM_RobertsonTo4e5, tol_loose, 1e-4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RobertsonTo4e5, tol_tight, 1e-6)->Unit(benchmark::kMicrosecond);

}  // namespace
