// The cost of the Jacobian of the records on the inputs of examples/flowcell (NDATA = NOUT =
// 196, RTOL 1e-8, ATOL 1e-10), at the guess and at the truth:
//   BM_PlainCycle            the residuals alone (CycleEvaluator::residuals)
//   BM_AugmentedCycle        residuals and Jacobian from one cycle with forward sensitivities
//                            (CycleJacobian); its time over BM_PlainCycle's is what one
//                            augmented simulation counts as in plain simulations
//   BM_ForwardDifferences    residuals and the forward-difference Jacobian (six cycles)
//   BM_AugmentedRatio        a plain and an augmented cycle in alternation, each timed by
//                            itself: the median of their ratio (`ratio_med`), the figure the
//                            A/B script counts an augmented cycle as; on a shared machine
//                            separate benchmarks drift apart, alternating ones see the same load
// The example is found next to this source file; CELLFIT_EXAMPLE_DIR overrides that.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/estimation/cycle_evaluator.hpp"
#include "cellfit/estimation/cycle_jacobian.hpp"

namespace {

namespace fs = std::filesystem;
namespace est = cellfit::estimation;
namespace cm = cellfit::cellmodel;

struct Example {
  cm::IntegratorSettings settings;
  est::Experiment experiment;
};

const Example& example() {
  static const Example e = [] {
    const char* dir = std::getenv("CELLFIT_EXAMPLE_DIR");
    const fs::path source =
        dir != nullptr ? fs::path(dir) : fs::path(__FILE__).parent_path() / "../examples/flowcell";
    const fs::path previous = fs::current_path();
    fs::current_path(source);
    Example out;
    est::read_voltage_data(out.experiment.ndata, out.experiment.measured);
    out.settings = cm::read_integrator_settings();
    out.experiment.conditions = cm::read_experiment_conditions(out.experiment.ndata);
    fs::current_path(previous);
    return out;
  }();
  return e;
}

constexpr double kPoints[2][est::kParameterCount] = {{10.5, 13.0, 1.30, 21.0, 0.5},
                                                     {11.5, 12.0, 1.35, 20.0, 0.3}};

void BM_PlainCycle(benchmark::State& state) {
  est::CycleEvaluator evaluator(example().settings, example().experiment);
  std::vector<double> r(static_cast<std::size_t>(evaluator.residual_count()));
  const double* x = kPoints[state.range(0)];
  for (auto _ : state) {
    if (!evaluator.residuals(x, r.data())) state.SkipWithError("the cycle failed");
    benchmark::DoNotOptimize(r.data());
  }
}
BENCHMARK(BM_PlainCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AugmentedCycle(benchmark::State& state) {
  est::CycleJacobian jacobian(example().settings, example().experiment);
  const auto n = static_cast<std::size_t>(jacobian.residual_count());
  std::vector<double> r(n), j(n * est::kParameterCount);
  const double* x = kPoints[state.range(0)];
  bool valid = false;
  for (auto _ : state) {
    if (!jacobian.residuals_and_jacobian(x, r.data(), j.data(), valid) || !valid) {
      state.SkipWithError("the cycle or its sensitivities failed");
    }
    benchmark::DoNotOptimize(j.data());
  }
  state.counters["sensitivity_evaluations"] =
      benchmark::Counter(static_cast<double>(jacobian.sensitivity_evaluations()) /
                         static_cast<double>(jacobian.simulations()));
}
BENCHMARK(BM_AugmentedCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ForwardDifferences(benchmark::State& state) {
  est::CycleEvaluator evaluator(example().settings, example().experiment);
  const auto n = static_cast<std::size_t>(evaluator.residual_count());
  std::vector<double> r(n), moved(n), j(n * est::kParameterCount);
  const double* x0 = kPoints[state.range(0)];
  const double width[est::kParameterCount] = {8.0, 8.0, 0.6, 6.0, 1.0};
  for (auto _ : state) {
    evaluator.residuals(x0, r.data());
    for (int k = 0; k < est::kParameterCount; ++k) {
      double x[est::kParameterCount];
      for (int m = 0; m < est::kParameterCount; ++m) x[m] = x0[m];
      x[k] += 1.0e-6 * width[k];
      evaluator.residuals(x, moved.data());
      for (std::size_t i = 0; i < n; ++i) {
        j[i * est::kParameterCount + static_cast<std::size_t>(k)] =
            (moved[i] - r[i]) / (x[k] - x0[k]);
      }
    }
    benchmark::DoNotOptimize(j.data());
  }
}
BENCHMARK(BM_ForwardDifferences)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AugmentedRatio(benchmark::State& state) {
  est::CycleEvaluator evaluator(example().settings, example().experiment);
  est::CycleJacobian jacobian(example().settings, example().experiment);
  const auto n = static_cast<std::size_t>(evaluator.residual_count());
  std::vector<double> r(n), j(n * est::kParameterCount);
  const double* x = kPoints[state.range(0)];
  std::vector<double> ratios;
  bool valid = false;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clock::now();
    evaluator.residuals(x, r.data());
    const auto t1 = clock::now();
    jacobian.residuals_and_jacobian(x, r.data(), j.data(), valid);
    const auto t2 = clock::now();
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() /
                     std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_med"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_AugmentedRatio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
