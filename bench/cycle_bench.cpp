// The cost of one cycle simulation and of one evaluation pair on the inputs of
// examples/flowcell (NDATA = NOUT = 196, RTOL 1e-8, ATOL 1e-10), each run in a scratch copy of
// that working directory:
//   BM_CycleComputeOnly        the integration of the three steps, state handed on in memory
//   BM_CycleWithTransferFiles  simulate_cycle, with its input reads and transfer files
//   BM_EvaluationPair          objective_function + numerical_gradient (6 cycles)
//   BM_CycleComputeRoundedHandOver  the same, the state handed on rounded as the transfer
//                              files round it: exactly the integration simulate_cycle does
//   BM_CycleInMemory           simulate_cycle_in_memory: that integration in a reused
//                              workspace, as a CycleEvaluator runs it
//   BM_TransferFileRatio       the cycles above in alternation, timed one by one: the ratios
//                              of their median and of their fastest times
// The example is found next to this source file; CELLFIT_EXAMPLE_DIR overrides that.
#include <benchmark/benchmark.h>
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/dae.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/textio.hpp"

namespace {

namespace fs = std::filesystem;
namespace cm = cellfit::cellmodel;
namespace dae = cellfit::dae;
namespace est = cellfit::estimation;

// Copies the example into a fresh temporary directory once and makes it the working
// directory for the rest of the process; the copy is removed at exit.
class ScratchExample {
 public:
  static void enter() { static ScratchExample instance; }

 private:
  ScratchExample() {
    const char* override_dir = std::getenv("CELLFIT_EXAMPLE_DIR");
    const fs::path source =
        override_dir != nullptr
            ? fs::path(override_dir)
            : fs::path(__FILE__).parent_path().parent_path() / "examples" / "flowcell";
    if (!fs::exists(source / cm::kDaeInputFile)) {
      throw std::runtime_error("example working directory not found: " + source.string());
    }
    std::string pattern = (fs::temp_directory_path() / "cellfit-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a scratch directory");
    }
    path() = pattern;
    fs::copy(source, path(), fs::copy_options::recursive);
    fs::current_path(path());
    std::atexit([] {
      std::error_code ignored;
      fs::current_path(fs::temp_directory_path(), ignored);
      fs::remove_all(path(), ignored);
    });
  }
  static fs::path& path() {
    static fs::path p;
    return p;
  }
};

// ---------------------------------------------------------------------------------------
// The reference: what simulate_cycle computes, minus every file. It calls the integrator
// with the same options, work-array sizes, initial state, output times and step hand-over
// (the last stored state, y7 replaced by I for step 2 and by 1.7 for step 3), so that the
// difference between this benchmark and BM_CycleWithTransferFiles is the cost of the
// transfer files and of reading the two input files per cycle. Keep it in step with
// cellmodel/src/simulate_step.cpp; it is deliberately no more than that.

struct StepCounts {
  int outputs = 0;
  int steps = 0;      // IWORK(11)
  int residuals = 0;  // IWORK(12)
  int matrices = 0;   // IWORK(13)
  int idid = 0;
};

void no_routine() {}

StepCounts compute_step(int step, const cm::IntegratorSettings& settings,
                        const cm::ExperimentConditions& conditions, double* parameters,
                        double* y_in_out, double* outputs) {
  static constexpr dae::ResidualFunction residuals[3] = {cm::residual_step1, cm::residual_step2,
                                                         cm::residual_step3};
  static constexpr dae::RootFunction roots[3] = {cm::root_step1, cm::root_step2, cm::root_step3};
  const int neq = settings.n_diff + settings.n_alg;
  const int lrw = 2 * neq * (neq + 10) + 126;
  const int liw = 3 * neq + 40;

  int info_array[dae::info::size] = {};
  dae::OneBased<int> info(info_array);
  info[dae::info::vector_tolerances] = 1;
  info[dae::info::initial_step_given] = 1;
  info[dae::info::initial_values] = 1;
  std::vector<double> rtol(static_cast<std::size_t>(neq), settings.relative_tolerance);
  std::vector<double> atol(static_cast<std::size_t>(neq), settings.absolute_tolerance);
  std::vector<double> rwork_array(static_cast<std::size_t>(lrw), 0.0);
  std::vector<int> iwork_array(static_cast<std::size_t>(liw), 0);
  dae::OneBased<double> rwork(rwork_array.data());
  dae::OneBased<int> iwork(iwork_array.data());
  rwork[dae::rw::step_size] = 0.01;
  for (int i = 1; i <= neq; ++i) {
    iwork[dae::iw::fixed_length + i] = i <= settings.n_diff ? 2 : -1;
  }
  std::vector<double> yprime(static_cast<std::size_t>(neq), 1.0);

  cm::ModelData model{conditions.current};
  int idata[1] = {0};
  int rootflags[1] = {0};
  const int nrt = 1;
  const double interval = step == 3 ? conditions.discharge_interval : conditions.charge_interval;
  StepCounts counts;
  double t = 0.0;
  double tout = 0.0;
  for (int k = 1; k <= conditions.nout; ++k) {
    tout = tout + interval;
    dae::dae_integrate(residuals[step - 1], neq, t, y_in_out, yprime.data(), tout, info_array,
                       rtol.data(), atol.data(), counts.idid, rwork_array.data(), lrw,
                       iwork_array.data(), liw, parameters, idata, no_routine, no_routine, &model,
                       no_routine, no_routine, no_routine, no_routine, roots[step - 1], nrt,
                       rootflags);
    for (int i = 0; i < cm::kStateSize; ++i) outputs[(k - 1) * cm::kStateSize + i] = y_in_out[i];
    counts.outputs = k;
    if (counts.idid == 5 || counts.idid <= 0) break;
  }
  counts.steps = iwork[dae::iw::step_count];
  counts.residuals = iwork[dae::iw::residual_count];
  counts.matrices = iwork[dae::iw::matrix_count];
  return counts;
}

struct ExampleInputs {
  int ndata = 0;
  est::MeasuredVoltages measured;
  int nb = 0;
  double lower[est::kParameterCount] = {};
  double upper[est::kParameterCount] = {};
  double guess[est::kParameterCount] = {};
};

const ExampleInputs& example_inputs() {
  static const ExampleInputs inputs = [] {
    ScratchExample::enter();
    ExampleInputs in;
    est::read_voltage_data(in.ndata, in.measured);
    est::read_bounds(in.nb, in.lower, in.upper);
    est::read_guess(in.nb, in.guess);
    return in;
  }();
  return inputs;
}

void set_step_counters(benchmark::State& state, const StepCounts (&counts)[3]) {
  state.counters["outputs1"] = counts[0].outputs;
  state.counters["outputs2"] = counts[1].outputs;
  state.counters["outputs3"] = counts[2].outputs;
  state.counters["residuals"] = counts[0].residuals + counts[1].residuals + counts[2].residuals;
  state.counters["matrices"] = counts[0].matrices + counts[1].matrices + counts[2].matrices;
  state.counters["steps"] = counts[0].steps + counts[1].steps + counts[2].steps;
}

// The state y1..y6 as it comes out of the text of a transfer file: printed to 15 digits and
// read back.
void round_through_text(double* y) {
  std::string text;
  const std::array<cellfit::textio::WriteItem, 6> items = {y[0], y[1], y[2], y[3], y[4], y[5]};
  cellfit::textio::append_free_format(text, items);
  cellfit::textio::FreeFormatReader reader(std::move(text), "transfer", 0);
  reader.read({&y[0], &y[1], &y[2], &y[3], &y[4], &y[5]});
}

// One cycle as BM_CycleComputeOnly runs it, at the parameters of the guess. With
// `rounded_hand_over` the state handed from step to step is rounded as the transfer files
// round it, so that the three steps integrate exactly what simulate_cycle integrates.
class ComputeOnlyCycle {
 public:
  explicit ComputeOnlyCycle(const ExampleInputs& in, bool rounded_hand_over = false)
      : in_(in),
        rounded_hand_over_(rounded_hand_over),
        settings_(cm::read_integrator_settings()),
        conditions_(cm::read_experiment_conditions(in.ndata)),
        outputs_(static_cast<std::size_t>(cm::kStateSize * in.ndata) * 3) {}

  void run() {
    double* step_outputs[3] = {outputs_.data(), outputs_.data() + cm::kStateSize * in_.ndata,
                               outputs_.data() + 2 * cm::kStateSize * in_.ndata};
    double parameters[cm::kParameterCount];
    for (int i = 0; i < cm::kParameterCount; ++i) parameters[i] = in_.guess[i];
    double y[cm::kStateSize] = {0.001, 93.9, 99.9, 0.001, 8000.0, 8000.0, 1.1};
    counts_[0] = compute_step(1, settings_, conditions_, parameters, y, step_outputs[0]);
    if (rounded_hand_over_) round_through_text(y);
    y[6] = conditions_.current;
    counts_[1] = compute_step(2, settings_, conditions_, parameters, y, step_outputs[1]);
    if (rounded_hand_over_) round_through_text(y);
    y[6] = cm::kHoldVoltage;
    counts_[2] = compute_step(3, settings_, conditions_, parameters, y, step_outputs[2]);
    benchmark::DoNotOptimize(outputs_.data());
    benchmark::ClobberMemory();
  }
  const StepCounts (&counts() const)[3] { return counts_; }

 private:
  const ExampleInputs& in_;
  bool rounded_hand_over_;
  cm::IntegratorSettings settings_;
  cm::ExperimentConditions conditions_;
  std::vector<double> outputs_;
  StepCounts counts_[3];
};

// One cycle as BM_CycleWithTransferFiles runs it.
class FileCycle {
 public:
  explicit FileCycle(const ExampleInputs& in)
      : in_(in),
        step1_(static_cast<std::size_t>(cm::kStateSize * in.ndata)),
        step2_(step1_.size()),
        step3_(step1_.size()) {}

  void run() {
    cm::simulate_cycle(in_.nb, in_.guess, idid_, step1_.data(), step2_.data(), step3_.data(),
                       in_.ndata);
    benchmark::DoNotOptimize(step3_.data());
    benchmark::ClobberMemory();
  }
  int idid() const { return idid_; }

 private:
  const ExampleInputs& in_;
  std::vector<double> step1_, step2_, step3_;
  int idid_ = 0;
};

// One cycle as BM_CycleInMemory runs it: the inputs read once, the workspace reused.
class MemoryCycle {
 public:
  explicit MemoryCycle(const ExampleInputs& in)
      : in_(in),
        settings_(cm::read_integrator_settings()),
        conditions_(cm::read_experiment_conditions(in.ndata)),
        step1_(static_cast<std::size_t>(cm::kStateSize * in.ndata)),
        step2_(step1_.size()),
        step3_(step1_.size()) {}

  void run() {
    outcome_ =
        cm::simulate_cycle_in_memory(settings_, conditions_, workspace_, in_.nb, in_.guess, idid_,
                                     step1_.data(), step2_.data(), step3_.data(), in_.ndata);
    benchmark::DoNotOptimize(step3_.data());
    benchmark::ClobberMemory();
  }
  int idid() const { return idid_; }
  const cm::CycleOutcome& outcome() const { return outcome_; }

 private:
  const ExampleInputs& in_;
  cm::IntegratorSettings settings_;
  cm::ExperimentConditions conditions_;
  cm::CycleWorkspace workspace_;
  std::vector<double> step1_, step2_, step3_;
  cm::CycleOutcome outcome_;
  int idid_ = 0;
};

void BM_CycleComputeOnly(benchmark::State& state) {
  ComputeOnlyCycle cycle(example_inputs());
  for (auto _ : state) cycle.run();
  if (cycle.counts()[2].idid <= 0) state.SkipWithError("the discharge step failed");
  set_step_counters(state, cycle.counts());
}
BENCHMARK(BM_CycleComputeOnly)->Unit(benchmark::kMillisecond);

void BM_CycleComputeRoundedHandOver(benchmark::State& state) {
  ComputeOnlyCycle cycle(example_inputs(), /*rounded_hand_over=*/true);
  for (auto _ : state) cycle.run();
  if (cycle.counts()[2].idid <= 0) state.SkipWithError("the discharge step failed");
  set_step_counters(state, cycle.counts());
}
BENCHMARK(BM_CycleComputeRoundedHandOver)->Unit(benchmark::kMillisecond);

// Counts the outputs of each step through the observer (k = 0 is the initial state).
void count_outputs(void* context, int step, int k, double, const double*, int) {
  static_cast<int*>(context)[step - 1] = k;
}

void BM_CycleWithTransferFiles(benchmark::State& state) {
  const ExampleInputs& in = example_inputs();
  FileCycle cycle(in);
  for (auto _ : state) cycle.run();
  if (cycle.idid() <= 0) state.SkipWithError("the discharge step failed");
  const auto size = static_cast<std::size_t>(cm::kStateSize * in.ndata);
  std::vector<double> step1(size), step2(size), step3(size);
  int idid = 0;
  int outputs[3] = {0, 0, 0};
  cm::simulate_cycle(in.nb, in.guess, idid, step1.data(), step2.data(), step3.data(), in.ndata,
                     cm::CycleObserver{count_outputs, outputs});
  state.counters["outputs1"] = outputs[0];
  state.counters["outputs2"] = outputs[1];
  state.counters["outputs3"] = outputs[2];
}
BENCHMARK(BM_CycleWithTransferFiles)->Unit(benchmark::kMillisecond);

void BM_CycleInMemory(benchmark::State& state) {
  MemoryCycle cycle(example_inputs());
  for (auto _ : state) cycle.run();
  if (cycle.idid() <= 0) state.SkipWithError("the discharge step failed");
  state.counters["outputs1"] = cycle.outcome().outputs[0];
  state.counters["outputs2"] = cycle.outcome().outputs[1];
  state.counters["outputs3"] = cycle.outcome().outputs[2];
}
BENCHMARK(BM_CycleInMemory)->Unit(benchmark::kMillisecond);

// The shared virtual machine's speed drifts by tens of percent within seconds, more than the
// difference measured here, so the cycles alternate and each one is timed by itself: all see
// the same machine. Counters: the median time of each (ms), and the ratios of the cycle with
// files to either compute-alone cycle, of the medians and of the fastest times, and of the
// in-memory cycle to the rounded compute-alone one (the same integration).
void BM_TransferFileRatio(benchmark::State& state) {
  const ExampleInputs& in = example_inputs();
  ComputeOnlyCycle compute(in);
  ComputeOnlyCycle rounded(in, /*rounded_hand_over=*/true);
  FileCycle files(in);
  MemoryCycle memory(in);
  std::vector<double> compute_ms, rounded_ms, files_ms, memory_ms;
  const auto timed = [](auto& cycle) {
    const auto start = std::chrono::steady_clock::now();
    cycle.run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  for (auto _ : state) {
    compute_ms.push_back(timed(compute));
    rounded_ms.push_back(timed(rounded));
    files_ms.push_back(timed(files));
    memory_ms.push_back(timed(memory));
  }
  if (files.idid() <= 0) state.SkipWithError("the discharge step failed");
  const auto fastest = [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  };
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["compute_med"] = median(compute_ms);
  state.counters["rounded_med"] = median(rounded_ms);
  state.counters["files_med"] = median(files_ms);
  state.counters["ratio_med"] = median(files_ms) / median(compute_ms);
  state.counters["ratio_min"] = fastest(files_ms) / fastest(compute_ms);
  state.counters["ratio_rounded_med"] = median(files_ms) / median(rounded_ms);
  state.counters["ratio_rounded_min"] = fastest(files_ms) / fastest(rounded_ms);
  state.counters["memory_med"] = median(memory_ms);
  state.counters["ratio_memory_med"] = median(memory_ms) / median(rounded_ms);
}
BENCHMARK(BM_TransferFileRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EvaluationPair(benchmark::State& state) {
  const ExampleInputs& in = example_inputs();
  double x[est::kParameterCount];
  double gradient[est::kParameterCount];
  double f = 0.0;
  est::CriterionContext context;
  context.settings = cm::read_integrator_settings();
  context.conditions = cm::read_experiment_conditions(in.ndata);
  for (auto _ : state) {
    for (int i = 0; i < est::kParameterCount; ++i) x[i] = in.guess[i];
    est::objective_function(x, in.nb, in.ndata, in.measured, f, context);
    est::numerical_gradient(x, in.lower, in.upper, f, in.nb, in.ndata, in.measured, gradient,
                            context);
    benchmark::DoNotOptimize(gradient);
    benchmark::ClobberMemory();
  }
  state.counters["f"] = f;
}
BENCHMARK(BM_EvaluationPair)->Unit(benchmark::kMillisecond);

}  // namespace
