// The cycle evaluator on the bundled example against the program's criterion on its
// transfer-file path: the same value bit for bit at points where every step runs to its last
// output, where steps end before their records, where a step or the whole cycle fails; its
// residual vector agrees with that value; two evaluators on two threads give what one gives;
// evaluating allocates nothing; and the cycle inputs are the caller's, not the files'.
#include "cellfit/estimation/cycle_evaluator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"
#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/textio.hpp"
#include "test_support.hpp"

namespace cellfit::estimation {
namespace {

namespace fs = std::filesystem;
using cellfit::testing::ReadFile;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

constexpr double kPenalty = 1.0e13;

// The points of the example compared below, and what the cycle does there.
struct Point {
  const char* name;
  double x[kParameterCount];
  CycleFailure failure;  // expected last_failure()
  bool residuals;        // expected result of residuals()
};

const Point kPoints[] = {
    {"the guess", {10.5, 13.0, 1.30, 21.0, 0.5}, {0, 0}, true},
    {"the truth", {11.5, 12.0, 1.35, 20.0, 0.3}, {0, 0}, true},
    {"a gradient step from the guess", {10.5008, 13.0, 1.30, 21.0, 0.5}, {0, 0}, true},
    // The charge reaches 1.7 V at output 121 and the discharge 0.8 V at output 177 of 196.
    {"charge and discharge end before their records", {10.5, 13.0, 1.45, 21.0, 0.5}, {0, 0}, true},
    // The hold fails (-12) and the discharge still ends normally: the cycle has failed.
    {"the hold fails", {8, 8, 1.0, 17, 0}, {2, -12}, false},
    // The discharge takes 500 steps in one call (-1): the cycle has failed.
    {"the discharge fails", {16, 16, 1.0, 23, 1}, {3, -1}, false},
    {"every step fails", {16, 16, 1.6, 23, 1}, {1, -6}, false},
};

// A scratch copy of the example with its inputs read as the driver reads them.
class ExampleCycles : public ::testing::Test {
 protected:
  ExampleCycles() {
    cellfit::testing::CopyExample(dir_.path());
    read_voltage_data(experiment_.ndata, experiment_.measured);
    settings_ = cellmodel::read_integrator_settings();
    experiment_.conditions = cellmodel::read_experiment_conditions(experiment_.ndata);
    context_.settings = settings_;
    context_.conditions = experiment_.conditions;
  }

  // The program's criterion at x, through the transfer files, and what it printed.
  double FileCriterion(const double* x, std::string* console_text = nullptr) {
    std::ostringstream console;
    textio::ScopedConsoleRedirect redirect(console);
    double f = 0.0;
    objective_function(x, kParameterCount, experiment_.ndata, experiment_.measured, f, context_);
    if (console_text != nullptr) *console_text = console.str();
    return f;
  }

  std::set<fs::path> Files() const {
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_.path())) files.insert(entry.path());
    return files;
  }

  ScratchDirectory dir_;
  cellmodel::IntegratorSettings settings_;
  Experiment experiment_;
  CriterionContext context_;
};

// Bit for bit: EXPECT_EQ on doubles would let 0.0 and -0.0 pass as equal.
void ExpectSameBits(double expected, double actual) {
  EXPECT_EQ(std::memcmp(&expected, &actual, sizeof(double)), 0)
      << "expected " << std::hexfloat << expected << ", actual " << actual;
}

TEST_F(ExampleCycles, CriterionIsTheTransferFilePathsBitForBit) {
  CycleEvaluator evaluator(settings_, experiment_);
  const std::set<fs::path> files_before = Files();
  const int ndata = experiment_.ndata;
  std::vector<double> r(static_cast<std::size_t>(evaluator.residual_count()));
  for (const Point& p : kPoints) {
    SCOPED_TRACE(p.name);
    std::string file_console;
    const double expected = FileCriterion(p.x, &file_console);
    std::ostringstream console;
    double f = 0.0;
    bool residuals = false;
    {
      textio::ScopedConsoleRedirect redirect(console);
      f = evaluator.criterion(p.x);
      residuals = evaluator.residuals(p.x, r.data());
    }
    ExpectSameBits(expected, f);
    // Two evaluations, and both print what the program's run prints.
    EXPECT_EQ(console.str(), file_console + file_console);
    EXPECT_EQ(evaluator.last_failure().step, p.failure.step);
    EXPECT_EQ(evaluator.last_failure().idid, p.failure.idid);
    ASSERT_EQ(residuals, p.residuals);
    if (residuals) {
      // The criterion's sum in its own order, of the residual vector: the same bits.
      double sum = 0.0;
      for (int i = 0; i < ndata; ++i) {
        const double d1 = r[static_cast<std::size_t>(i)];
        const double d3 = r[static_cast<std::size_t>(ndata + i)];
        sum = d1 * d1 + sum + d3 * d3;
      }
      ExpectSameBits(f, sum / (2 * ndata - 5));
    } else {
      EXPECT_EQ(f, kPenalty);
    }
  }
  EXPECT_EQ(evaluator.simulations(), 2 * static_cast<long>(std::size(kPoints)));
  // The file path removes its transfer files, the evaluator never makes any.
  EXPECT_EQ(Files(), files_before);
}

TEST_F(ExampleCycles, TwoThreadsGiveWhatOneGives) {
  // The points that print nothing, each evaluated as a fit evaluates them, several times over.
  std::vector<const double*> points;
  for (int round = 0; round < 3; ++round) {
    for (const Point& p : kPoints) {
      if (p.failure.step == 0) points.push_back(p.x);
    }
  }
  const auto evaluate_all = [&](CycleEvaluator& evaluator, std::vector<double>& out) {
    std::vector<double> r(static_cast<std::size_t>(evaluator.residual_count()));
    for (const double* x : points) {
      out.push_back(evaluator.criterion(x));
      EXPECT_TRUE(evaluator.residuals(x, r.data()));
      out.insert(out.end(), r.begin(), r.end());
    }
  };
  CycleEvaluator alone(settings_, experiment_);
  std::vector<double> expected;
  evaluate_all(alone, expected);

  CycleEvaluator first(settings_, experiment_);
  CycleEvaluator second(settings_, experiment_);
  std::vector<double> got_first, got_second;
  std::thread other([&] { evaluate_all(second, got_second); });
  evaluate_all(first, got_first);
  other.join();
  ASSERT_EQ(got_first.size(), expected.size());
  ASSERT_EQ(got_second.size(), expected.size());
  EXPECT_EQ(std::memcmp(got_first.data(), expected.data(), expected.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(got_second.data(), expected.data(), expected.size() * sizeof(double)), 0);
}

TEST_F(ExampleCycles, EvaluatingAllocatesNothing) {
  CELLFIT_SKIP_WITHOUT_ALLOCATION_COUNTING();
  CycleEvaluator evaluator(settings_, experiment_);
  CycleEvaluator moved(std::move(evaluator));
  std::vector<double> r(static_cast<std::size_t>(moved.residual_count()));
  {
    const cellfit::testing::AllocationCounter counter;
    for (const Point& p : kPoints) {
      if (p.failure.step != 0) continue;  // a failing step prints; printing is not the evaluation
      moved.criterion(p.x);
      moved.residuals(p.x, r.data());
    }
    EXPECT_EQ(counter.count(), 0);
  }

  // The counter sees what it should: the transfer-file path allocates.
  const cellfit::testing::AllocationCounter seen;
  FileCriterion(kPoints[0].x);
  EXPECT_GT(seen.count(), 0);
}

TEST_F(ExampleCycles, TheCycleInputsAreTheCallersNotTheFiles) {
  CycleEvaluator evaluator(settings_, experiment_);
  const double* x = kPoints[0].x;
  const double file_before = FileCriterion(x);
  const double memory_before = evaluator.criterion(x);
  // Another experiment in the files: other tolerances, current and output intervals.
  WriteFile(cellmodel::kDaeInputFile, "6\n1\n1.0e-6\n1.0e-8\n");
  WriteFile(cellmodel::kExperimentConditionsFile, "0.03\n20\n22\n150\n");
  ExpectSameBits(file_before, FileCriterion(x));
  ExpectSameBits(memory_before, evaluator.criterion(x));
  // Gone altogether: still nothing to read.
  fs::remove(cellmodel::kDaeInputFile);
  fs::remove(cellmodel::kExperimentConditionsFile);
  ExpectSameBits(file_before, FileCriterion(x));
  ExpectSameBits(memory_before, evaluator.criterion(x));
}

TEST_F(ExampleCycles, RejectsInputsTheSimulationCannotWorkWith) {
  const struct {
    const char* name;
    int n_diff;
    int ndata;
    int nout;
  } cases[] = {
      {"five differential equations", 5, 196, 196},
      {"two records", 6, 2, 2},
      {"201 records", 6, 201, 196},
      {"no outputs", 6, 196, 0},
      {"more outputs than records", 6, 195, 196},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cellmodel::IntegratorSettings settings = settings_;
    settings.n_diff = c.n_diff;
    Experiment experiment = experiment_;
    experiment.ndata = c.ndata;
    experiment.conditions.nout = c.nout;
    EXPECT_THROW(CycleEvaluator(settings, experiment), std::invalid_argument);
  }
}

}  // namespace
}  // namespace cellfit::estimation
