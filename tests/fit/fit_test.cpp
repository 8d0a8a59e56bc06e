// cellfit::fit: the same answer as the command line, independent of the threads, and input
// it cannot work with refused before anything is simulated.
#include "cellfit/fit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/report.hpp"
#include "test_support.hpp"

namespace {

using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;

// Bounds, guess and tolerances as the command line reads them from the working directory.
cellfit::FitOptions OptionsOfWorkingDirectory() {
  cellfit::FitOptions options;
  // nb goes to read_bounds first and then on to read_guess, so the two calls must stay in this
  // order.
  int nb = 0;
  // The loop below copies five entries from each array whatever nb holds, so the input files have
  // to describe all five parameters.
  double lower[5], upper[5], guess[5];
  cellfit::estimation::read_bounds(nb, lower, upper);
  cellfit::estimation::read_guess(nb, guess);
  for (int j = 0; j < 5; ++j) {
    options.bounds.lower[static_cast<std::size_t>(j)] = lower[j];
    options.bounds.upper[static_cast<std::size_t>(j)] = upper[j];
    options.guess[static_cast<std::size_t>(j)] = guess[j];
  }
  const auto settings = cellfit::cellmodel::read_integrator_settings();
  // Positional: the relative tolerance comes first, then the absolute one.
  options.tolerances = {settings.relative_tolerance, settings.absolute_tolerance};
  return options;
}

// The bundled example in a box around its truth (11.5, 12, 1.35, 20, 0.3), where every start
// converges in a few iterations.
cellfit::FitOptions NarrowOptions() {
  cellfit::FitOptions options;
  // Some refusal cases quote these numbers in their expected messages, such as the upper bound 1.4
  // of parameter 3 and the lower bound 11.5 of parameter 2, so a change here has to be carried
  // over there.
  options.bounds.lower = {11.0, 11.5, 1.3, 19.5, 0.2};
  options.bounds.upper = {12.0, 12.5, 1.4, 20.5, 0.4};
  // Inside the box but off the truth in all five components, so the fit still has a distance to
  // cover.
  options.guess = {11.6, 11.9, 1.351, 20.1, 0.31};
  // The thread test relies on this count: it expects the indices 0 to 3 and four outcomes.
  options.starts = 4;
  return options;
}

// Read in place from the example directory, so callers need no scratch copy. Each call reads the
// files again.
std::vector<cellfit::Experiment> Example() {
  return {cellfit::read_experiment(cellfit::testing::ExampleDirectory())};
}

// The report's profile of one parameter against its interval: each end that is no bound lies
// between two points of one minimum's branch, where the root of the statistic, interpolated
// linearly in x as the walk locates the crossing, is within the walk's tolerance (0.02) of
// sqrt(3.841459); and no point of the best minimum inside the interval lies above it.
int ExpectProfileMatchesInterval(const nlohmann::json& parameter) {  // the ends checked
  SCOPED_TRACE(parameter["name"].get<std::string>());
  const double target = std::sqrt(3.841459);
  const auto interval = parameter["interval95_x"].get<std::vector<double>>();
  const auto reaches = parameter["reaches_bound"].get<std::vector<bool>>();
  std::vector<std::vector<std::array<double, 2>>> branches;  // per minimum: (x, root)
  for (const auto& point : parameter["profile"]) {
    const auto minimum = point["minimum"].get<std::size_t>();
    EXPECT_GE(minimum, 1u);
    if (branches.size() < minimum) branches.resize(minimum);
    const double root = std::sqrt(point["statistic"].get<double>());
    const double x = point["x"].get<double>();
    EXPECT_TRUE(branches[minimum - 1].empty() || branches[minimum - 1].back()[0] <= x);
    branches[minimum - 1].push_back({x, root});
    if (minimum == 1 && x > interval[0] && x < interval[1]) {
      EXPECT_LT(root, target + 0.02);
    }
  }
  if (branches.empty()) {
    ADD_FAILURE() << "no profile";
    return 0;
  }
  // The estimate itself is the best minimum's point with statistic 0.
  bool estimate = false;
  for (const auto& [x, root] : branches[0])
    estimate = estimate || (x == parameter["x"].get<double>() && root == 0.0);
  EXPECT_TRUE(estimate);
  int checked = 0;
  for (int side = 0; side < 2; ++side) {
    if (reaches[static_cast<std::size_t>(side)]) continue;
    ++checked;
    const double end = interval[static_cast<std::size_t>(side)];
    bool matched = false;
    for (const auto& points : branches) {
      for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const auto& [a, ra] = points[i];
        const auto& [b, rb] = points[i + 1];
        if (end < a || end > b) continue;
        const double root = a == b ? ra : ra + (end - a) * (rb - ra) / (b - a);
        matched = matched || std::fabs(root - target) <= 0.02 * (1.0 + 1e-9);
      }
    }
    EXPECT_TRUE(matched) << (side == 0 ? "lower" : "upper") << " end " << end;
  }
  return checked;
}

// The library on the bundled example, with the example's own inputs, against the built
// program on a copy of it: the same best point and criterion bit for bit, the same start and
// the same result file.
TEST(Fit, BundledExampleGivesTheCommandLinesBestPointBitForBit) {
  // Must outlive the whole test: the program's output files, the bounds, the guess and the
  // experiment "." are all read by relative path.
  ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  // The starts and jobs given here have to match those set in options below, or the two fits are
  // not the same computation.
  const auto run = RunProgram(CELLFIT_PROGRAM, {"--least-squares", "--starts", "3", "--jobs", "3"});
  // An assertion that stops the test, because the report parsed next is there to read only after a
  // successful run.
  ASSERT_EQ(run.status, 0) << run.output;
  const auto report = nlohmann::json::parse(ReadFile("Estimation report.json"));

  cellfit::FitOptions options = OptionsOfWorkingDirectory();
  options.starts = 3;
  options.jobs = 3;
  const cellfit::FitResult result = cellfit::fit({cellfit::read_experiment(".")}, options);
  const auto x = report["best"]["x"].get<std::vector<double>>();
  ASSERT_EQ(x.size(), 5u);
  // Exact equality of doubles works across the JSON file because the report's digits are expected
  // to read back to the same value; rounding them for display would fail here.
  for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(result.x[j], x[j]) << "x" << j + 1;
  EXPECT_EQ(result.f, report["best"]["F"].get<double>());
  // The library counts starts from 0 and the report from 1.
  EXPECT_EQ(result.best_start + 1, report["best"]["start"].get<int>());
  EXPECT_TRUE(result.converged);
  EXPECT_EQ(cellfit::result_file_text(result), ReadFile("Estimated parameters.csv"));
  ASSERT_EQ(result.parameters.size(), 5u);
  EXPECT_EQ(result.parameters[2].name, "E0");
  // The fourth component is fitted as a negative logarithm: x[3] = 20 stands for exp(-20), about
  // 2.1e-9.
  EXPECT_EQ(result.parameters[3].physical, std::exp(-result.x[3]));
}

// On the bundled example with 1 mV of noise (noise-free, every interval closes to its
// estimate's neighbouring doubles and the statistic is rounding noise), in a box wide enough
// that no interval ends on a bound.
TEST(Fit, TheReportsProfilePointsMatchTheIntervals) {
  cellfit::Experiment e = cellfit::read_experiment(cellfit::testing::ExampleDirectory());
  std::mt19937_64 engine(5);
  std::normal_distribution<double> normal(0.0, 1e-3);
  for (std::size_t i = 0; i < e.charge.size(); ++i) {
    e.charge[i] += normal(engine);
    e.discharge[i] += normal(engine);
  }
  cellfit::FitOptions options;
  options.bounds.lower = {8.0, 8.0, 1.0, 17.0, 0.0};
  options.bounds.upper = {16.0, 16.0, 1.6, 23.0, 1.0};
  options.guess = {11.6, 11.9, 1.351, 20.1, 0.31};
  options.starts = 2;
  const cellfit::FitResult result = cellfit::fit({e}, options);
  ASSERT_TRUE(result.converged);
  const auto report = nlohmann::json::parse(cellfit::json_report(result));
  int ends = 0;
  for (const auto& parameter : report["parameters"])
    ends += ExpectProfileMatchesInterval(parameter);
  EXPECT_EQ(ends, 10);
  EXPECT_EQ(result.parameters[0].profile.size(), report["parameters"][0]["profile"].size());
}

// One, four and every hardware thread (jobs = 0): every start ends where it ends on one, the
// progress comes in start order on the calling thread with the outcomes of the result, and
// jobs = 0 does use every hardware thread.
TEST(Fit, ResultsDoNotDependOnTheNumberOfThreads) {
  const std::vector<cellfit::Experiment> experiments = Example();
  // hardware_concurrency() may return 0 when the count is unknown; the maximum turns that into one
  // thread.
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // jobs is what is asked for, used what the result must report. The number is not capped by the
  // four starts: with 16 hardware threads the last case expects 16.
  const struct {
    int jobs;
    int used;
  } kCases[] = {{1, 1}, {4, 4}, {0, hardware}};
  // Kept across the cases so that the runs can be compared with one another after the loop.
  std::vector<cellfit::FitResult> results;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.jobs);
    cellfit::FitOptions options = NarrowOptions();
    options.jobs = c.jobs;
    int started = 0;
    std::vector<int> reported;
    std::vector<cellfit::StartOutcome> outcomes;
    // Taken before fit is called, as the reference for the thread that runs the callbacks.
    const std::thread::id caller = std::this_thread::get_id();
    // Must be called once and before any start is reported, hence the check that reported is still
    // empty.
    options.started = [&] {
      ++started;
      EXPECT_TRUE(reported.empty());
    };
    // Appends without a lock, which is sound because the callback is expected on the calling
    // thread; the first check holds fit to that.
    options.start_finished = [&](int index, const cellfit::StartOutcome& outcome) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      reported.push_back(index);
      outcomes.push_back(outcome);
    };
    results.push_back(cellfit::fit(experiments, options));
    // This reference lasts until the next push_back, which may move the elements, so it is used
    // within this iteration only.
    const cellfit::FitResult& r = results.back();
    EXPECT_EQ(started, 1);
    // With several threads a later start can end before an earlier one, yet the reports must still
    // come as 0, 1, 2, 3.
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(r.jobs, c.used);
    ASSERT_EQ(r.starts.size(), 4u);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].x, r.starts[i].x);
      EXPECT_EQ(outcomes[i].x0, r.starts[i].x0);
    }
    EXPECT_TRUE(r.converged);
  }
  // The run with jobs = 1 is the reference for the other two.
  const cellfit::FitResult& one = results.front();
  for (std::size_t k = 1; k < results.size(); ++k) {
    const cellfit::FitResult& r = results[k];
    for (std::size_t i = 0; i < one.starts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r.starts[i].x, one.starts[i].x);
      EXPECT_EQ(r.starts[i].f, one.starts[i].f);
      // Equal simulation counts show that the same path was taken, not merely that the same end
      // was reached.
      EXPECT_EQ(r.starts[i].simulations, one.starts[i].simulations);
    }
    EXPECT_EQ(r.x, one.x);
    // NaN never equals itself, so this also fails if a standard error could not be computed.
    EXPECT_EQ(r.statistics.standard_error, one.statistics.standard_error);
    EXPECT_EQ(r.minima.size(), one.minima.size());
    EXPECT_EQ(r.simulations, one.simulations);
    // The work after the starts, done partly while the last starts run on several threads.
    EXPECT_EQ(r.moved_by, one.moved_by);
    for (std::size_t j = 0; j < one.parameters.size(); ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(r.parameters[j].interval95_x, one.parameters[j].interval95_x);
      EXPECT_EQ(r.parameters[j].verdict, one.parameters[j].verdict);
    }
  }
}

// The bundled example with 1 mV of Gaussian noise (a fixed generator, so the data are the
// same everywhere): two minima, the global one and a secondary one about 28 % higher in F.
std::vector<cellfit::Experiment> NoisyExample() {
  std::vector<cellfit::Experiment> experiments = Example();
  std::uint64_t state = 12345;
  const auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
  };
  const auto gauss = [&] {
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
  };
  for (std::vector<double>* v : {&experiments[0].charge, &experiments[0].discharge}) {
    for (double& voltage : *v) voltage += 1.0e-3 * gauss();
  }
  return experiments;
}

// A start whose path enters the basin of a minimum an earlier start reached stops there and is
// counted for it: the answer, the minima with their counts and the intervals are those of the
// run in which every start goes on to its end, and on one thread or four alike.
TEST(Fit, StartsStoppedInAKnownBasinChangeNeitherTheAnswerNorTheIntervals) {
  const std::vector<cellfit::Experiment> experiments = NoisyExample();
  ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  cellfit::FitOptions options = OptionsOfWorkingDirectory();
  options.starts = 12;
  options.jobs = 1;
  options.stop_in_known_basins = false;
  const cellfit::FitResult full = cellfit::fit(experiments, options);
  options.stop_in_known_basins = true;
  const cellfit::FitResult stopped = cellfit::fit(experiments, options);
  options.jobs = 4;
  const cellfit::FitResult parallel = cellfit::fit(experiments, options);

  ASSERT_GE(full.minima.size(), 2u) << "the fixture needs two minima";
  int counted = 0;
  for (const cellfit::StartOutcome& s : stopped.starts) {
    if (s.stopped_in_basin_of < 0) continue;
    ++counted;
    const cellfit::StartOutcome& reached =
        stopped.starts[static_cast<std::size_t>(s.stopped_in_basin_of)];
    EXPECT_TRUE(reached.converged);
    EXPECT_EQ(reached.stopped_in_basin_of, -1);
    EXPECT_GE(s.f, reached.f);
    EXPECT_FALSE(s.converged);
  }
  EXPECT_GT(counted, 0);
  EXPECT_LT(stopped.simulations, full.simulations);

  // The same minimum, perhaps another start's end of it (the full run's best may be a start
  // that here stopped in the basin): equal to the solver's relative decrease test, 1e-7.
  EXPECT_NEAR(stopped.f, full.f, 1e-7 * full.f);
  ASSERT_EQ(stopped.minima.size(), full.minima.size());
  int unconverged = 0;  // of the full run: starts its minima do not count
  for (const cellfit::StartOutcome& s : full.starts) unconverged += s.converged ? 0 : 1;
  int more = 0;
  for (std::size_t m = 0; m < full.minima.size(); ++m) {
    SCOPED_TRACE(m);
    // A start stopped in a basin counts there, also one that would have ended at its
    // iteration limit just short of converging, which the full run does not count.
    EXPECT_GE(stopped.minima[m].starts, full.minima[m].starts);
    more += stopped.minima[m].starts - full.minima[m].starts;
    EXPECT_NEAR(stopped.minima[m].f, full.minima[m].f, 1e-6 * full.minima[m].f);
  }
  EXPECT_LE(more, unconverged);
  // Interval ends within 3 % of their half-widths: each end is located to 1 % of it (the root
  // tolerance), from best points of one minimum that differ by the solver's tolerance.
  for (std::size_t j = 0; j < full.parameters.size(); ++j) {
    SCOPED_TRACE(j);
    const auto& a = *full.parameters[j].interval95_x;
    const auto& b = *stopped.parameters[j].interval95_x;
    const double half = 0.5 * (a[1] - a[0]);
    EXPECT_NEAR(b[0], a[0], 0.03 * half);
    EXPECT_NEAR(b[1], a[1], 0.03 * half);
    EXPECT_EQ(stopped.parameters[j].verdict, full.parameters[j].verdict);
  }

  // Bit for bit on four threads: which start stopped where, and everything after.
  ASSERT_EQ(parallel.starts.size(), stopped.starts.size());
  for (std::size_t i = 0; i < stopped.starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parallel.starts[i].x, stopped.starts[i].x);
    EXPECT_EQ(parallel.starts[i].f, stopped.starts[i].f);
    EXPECT_EQ(parallel.starts[i].simulations, stopped.starts[i].simulations);
    EXPECT_EQ(parallel.starts[i].stopped_in_basin_of, stopped.starts[i].stopped_in_basin_of);
  }
  EXPECT_EQ(parallel.x, stopped.x);
  EXPECT_EQ(parallel.simulations, stopped.simulations);
  for (std::size_t j = 0; j < stopped.parameters.size(); ++j)
    EXPECT_EQ(parallel.parameters[j].interval95_x, stopped.parameters[j].interval95_x);
}

// A stop request that never comes leaves the fit as it is, bit for bit; one that comes during
// the starts (asked from the starts' threads) ends the fit with FitStopped, with no further
// start begun and none of its threads left running.
TEST(Fit, AStopRequestEndsTheFitAndNoneChangesIt) {
  const std::vector<cellfit::Experiment> experiments = Example();
  cellfit::FitOptions options = NarrowOptions();
  options.jobs = 2;
  const cellfit::FitResult plain = cellfit::fit(experiments, options);
  std::atomic<int> asked{0};
  options.stop_requested = [&] {
    ++asked;
    return false;
  };
  const cellfit::FitResult asked_never_stopped = cellfit::fit(experiments, options);
  EXPECT_GT(asked.load(), 0);
  EXPECT_EQ(asked_never_stopped.x, plain.x);
  EXPECT_EQ(asked_never_stopped.simulations, plain.simulations);
  EXPECT_EQ(asked_never_stopped.parameters[2].interval95_x, plain.parameters[2].interval95_x);

  // Stopped once the first start is reported: no start is reported after that.
  options.starts = 200;
  std::atomic<bool> stop{false};
  int finished = 0;
  options.stop_requested = [&] { return stop.load(); };
  options.start_finished = [&](int, const cellfit::StartOutcome&) {
    ++finished;
    stop = true;
  };
  EXPECT_THROW(cellfit::fit(experiments, options), cellfit::FitStopped);
  EXPECT_EQ(finished, 1);
}

struct RefusedCase {
  const char* name;
  // Changes fresh copies of the good input, so a fault cannot leak into the next case.
  std::function<void(cellfit::FitOptions&, std::vector<cellfit::Experiment>&)> change;
  const char* message;  // a part of what()
};

// NaN is neither below a lower bound nor above an upper one, so a check built from those two
// comparisons alone would let it through.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Each a single fault in otherwise good input: std::invalid_argument naming it, and nothing
// started.
TEST(Fit, RefusesInputItCannotWorkWith) {
  using Options = cellfit::FitOptions;
  using Experiments = std::vector<cellfit::Experiment>;
  // Messages count parameters and records from 1 while the code indexes from 0: lower[2] belongs
  // to parameter 3 and charge[2] to record 3.
  const RefusedCase kCases[] = {
      {"no_start", [](Options& o, Experiments&) { o.starts = 0; }, "the number of starts is 0"},
      {"negative_jobs", [](Options& o, Experiments&) { o.jobs = -1; }, "the number of jobs is -1"},
      {"bounds_crossed", [](Options& o, Experiments&) { o.bounds.lower[2] = 1.5; },
       "the lower bound 1.5 of parameter 3 is above its upper bound 1.4"},
      {"bound_infinite", [](Options& o, Experiments&) { o.bounds.upper[4] = kInf; },
       "of parameter 5 must be finite numbers"},
      {"interval_too_wide",
       [](Options& o, Experiments&) {
         // Both bounds are finite, but their difference, 2e308, overflows a double. This is
         // therefore a different fault from the infinite bound above.
         o.bounds.lower[4] = -1e308;
         o.bounds.upper[4] = 1e308;
       },
       "is wider than the largest finite number"},
      {"interval_wider_than_accepted", [](Options& o, Experiments&) { o.bounds.upper[1] = 1.6e27; },
       "bounds: the interval 11.5 to 1.6e+27 of parameter 2 is wider than 1e+06, the widest a fit "
       "accepts"},
      {"guess_nan", [](Options& o, Experiments&) { o.guess[1] = kNaN; },
       "guess: the guess nan of parameter 2 is not a finite number"},
      {"tolerance_negative", [](Options& o, Experiments&) { o.tolerances.rtol = -1e-8; },
       "must be finite and not negative"},
      {"tolerances_zero",
       [](Options& o, Experiments&) {
         // Both are set to 0 because the expected message is about the pair.
         o.tolerances.rtol = 0.0;
         o.tolerances.atol = 0.0;
       },
       "rtol and atol are both 0"},
      {"rtol_one", [](Options& o, Experiments&) { o.tolerances.rtol = 1.0; }, "it must be below 1"},
      {"design_zero",
       [](Options& o, Experiments&) {
         // The first candidate is valid, so the refusal has to come from looking at the second as
         // well.
         o.design = {0.01, 0.0};
       },
       "the candidate current 0 must be a finite number other than 0"},
      {"noise_negative", [](Options& o, Experiments&) { o.noise = -1e-3; }, "the noise is -0.001"},
      {"no_experiment", [](Options&, Experiments& e) { e.clear(); },
       "there is no experiment to fit"},
      {"columns_differ", [](Options&, Experiments& e) { e[0].discharge.pop_back(); },
       "it has 196 charge and 195 discharge voltages"},
      {"too_few_records",
       [](Options&, Experiments& e) {
         // Both columns and the output count shrink together; otherwise the fault could be
         // reported as unequal columns or as more outputs than records.
         e[0].charge.resize(2);
         e[0].discharge.resize(2);
         e[0].outputs = 2;
       },
       "the record count is 2; it must be between 3 and 200"},
      {"voltage_out_of_range", [](Options&, Experiments& e) { e[0].charge[2] = 7.0; },
       "record 3 (charge): the measured voltage is 7"},
      {"voltage_zero", [](Options&, Experiments& e) { e[0].discharge[195] = 0.0; },
       "record 196 (discharge): the measured voltage is 0"},
      {"current_zero", [](Options&, Experiments& e) { e[0].current = 0.0; },
       "the applied current is 0"},
      {"interval_negative", [](Options&, Experiments& e) { e[0].discharge_interval = -1.0; },
       "the output interval of discharge is -1"},
      {"outputs_above_records", [](Options&, Experiments& e) { e[0].outputs = 197; },
       "the output count NOUT is 197; it must be between 1 and the record count 196"},
      {"protocol_record_beyond_its_rest",
       [](Options&, Experiments& e) {
         // The protocol is optional and has to exist before one of its rests can be set. The
         // single record at 90 s lies beyond the rest's 60 s.
         e[0].protocol.emplace();
         e[0].protocol->after_discharge = {60.0, {90.0}, {1.0}};
       },
       "its protocol: the rest after_discharge, record 1: the time 90 s must be after 0 s and "
       "not after the duration 60 s"},
      {"cycle_fails_at_the_guess", [](Options&, Experiments& e) { e[0].current = 5.0; },
       "cannot be simulated at the guess"},
  };
  const Experiments example = Example();
  for (const RefusedCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Options options = NarrowOptions();
    Experiments experiments = example;
    c.change(options, experiments);
    bool started = false;
    options.started = [&] { started = true; };
    try {
      cellfit::fit(experiments, options);
      // Reached when fit returns normally. An exception of another type is not caught below and
      // fails the test too.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    // Holds for the last case as well, where the cycle at the guess has to be found impossible
    // before the starts are announced.
    EXPECT_FALSE(started);
  }
}

// A guess outside its bounds starts from the nearer bound, as the command line moves it, and
// says so in a warning.
TEST(Fit, GuessOutsideTheBoundsStartsFromTheBoundWithAWarning) {
  cellfit::FitOptions options = NarrowOptions();
  // With a single start, starts[0] is the one that begins at the guess.
  options.starts = 1;
  options.guess[0] = 11.4;
  // The lower bound is raised as well, since 11.4 lies inside the original interval 11 to 12 and
  // would not be moved.
  options.bounds.lower[0] = 11.45;
  const cellfit::FitResult result = cellfit::fit(Example(), options);
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0].code, "guess_moved");
  EXPECT_NE(result.warnings[0].message.find("parameter 1"), std::string::npos);
  // Exact, because the start takes the value of the bound itself.
  EXPECT_EQ(result.starts[0].x0[0], 11.45);
}

}  // namespace
