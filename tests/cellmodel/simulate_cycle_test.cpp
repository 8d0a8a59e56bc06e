// The cycle simulation on the example cell: the three roots at the times an independent
// high-accuracy integration gives, the transfer files between the steps, the output times,
// the accuracy of the stored voltages, failing steps and the checks of the input files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"
#include "test_support.hpp"

namespace cellfit::cellmodel {
namespace {

using cellfit::testing::ExpectClose;
using cellfit::testing::ReadFile;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

constexpr double kTruth[kParameterCount] = {11.5, 12.0, 1.35, 20.0, 0.3};

void write_inputs(const std::string& tolerances, const std::string& conditions) {
  WriteFile(kDaeInputFile, "6\n1\n" + tolerances);
  WriteFile(kExperimentConditionsFile, conditions);
}

// Every state the simulation reports, with the transfer files as they were at that moment.
struct State {
  int k;
  double t;
  std::array<double, kStateSize> y;
  int idid;
  bool charge_file, hold_file;  // do ICsCV.txt / ICs11.txt exist
  std::string transfer;         // content of the step's own transfer file
};

struct Cycle {
  explicit Cycle(int ndata_) : ndata(ndata_) {
    const auto size = static_cast<std::size_t>(kStateSize * ndata);
    for (auto& o : outputs) o.assign(size, -7.0);  // a sentinel for untouched columns
  }
  void simulate() {
    std::ostringstream console;
    textio::ScopedConsoleRedirect redirect(console);
    simulate_cycle(kParameterCount, kTruth, idid, outputs[0].data(), outputs[1].data(),
                   outputs[2].data(), ndata, {observe, this});
    console_text = console.str();
  }
  static void observe(void* context, int step, int k, double t, const double* y, int idid) {
    auto& run = *static_cast<Cycle*>(context);
    State s{k,
            t,
            {},
            idid,
            std::filesystem::exists(kChargeTransferFile),
            std::filesystem::exists(kHoldTransferFile),
            ""};
    for (int i = 0; i < kStateSize; ++i) s.y[static_cast<std::size_t>(i)] = y[i];
    if (step == 1) s.transfer = ReadFile(kChargeTransferFile);
    if (step == 2) s.transfer = ReadFile(kHoldTransferFile);
    run.states[step - 1].push_back(s);
    if (step == 1 && k > 0 && run.tamper_charge_file) run.tamper_charge_file();
  }
  double output(int step, int k, int row) const {
    return outputs[step - 1][static_cast<std::size_t>((k - 1) * kStateSize + row - 1)];
  }
  const State& last(int step) const { return states[step - 1].back(); }
  int ndata;
  int idid = 0;
  std::array<std::vector<double>, 3> outputs;
  std::array<std::vector<State>, 3> states;
  std::string console_text;
  std::function<void()> tamper_charge_file;  // called after every output of step 1
};

// What the text layer makes of seven values: the state as the next step reads it back.
std::array<double, kStateSize> read_back(const std::string& text) {
  std::array<double, kStateSize> y{};
  textio::FreeFormatReader reader(text, "transfer", 0);
  EXPECT_EQ(reader.read({&y[0], &y[1], &y[2], &y[3], &y[4], &y[5], &y[6]}, true), 0);
  return y;
}

TEST(SimulateCycle, ReachesTheThreeRootsOfTheExampleCell) {
  ScratchDirectory dir;
  // 200 outputs, so that the discharge too reaches its end voltage.
  write_inputs("1.0e-8\n1.0e-10\n", "0.02\n21.0\n23.0\n200\n");
  Cycle run(200);
  run.simulate();
  EXPECT_EQ(run.idid, 5);
  EXPECT_EQ(run.console_text, "");

  // Root times from an independent integration at tight tolerances; the integrator's own
  // tolerances 1e-8 / 1e-10 place a root to well within 0.05 s.
  const struct {
    double start_y7, end_y7, root_time;
  } expected[3] = {{1.4799, kChargeEndVoltage, 4106.74},
                   {0.02, kHoldEndCurrent, 2086.61},
                   {1.4307, kDischargeEndVoltage, 4511.96}};
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    const State& end = run.last(step);
    EXPECT_EQ(end.idid, 5);
    ExpectClose(expected[step - 1].root_time, end.t, 0.05, "root time");
    ExpectClose(expected[step - 1].end_y7, end.y[6], 1.0e-9, "y7 at the root");
    const int outputs = static_cast<int>(std::ceil(end.t / (step == 3 ? 23.0 : 21.0)));
    EXPECT_EQ(end.k, outputs);
    // Column k holds the root state; the columns after it are untouched.
    EXPECT_EQ(run.output(step, end.k, 7), end.y[6]);
    if (end.k < run.ndata) {
      EXPECT_EQ(run.output(step, end.k + 1, 7), -7.0);
    }
  }
  // The first output's y7 (for the hold, the first value is only the current guess I).
  ExpectClose(1.4799, run.states[0][1].y[6], 1.0e-3, "first charge voltage");
  ExpectClose(1.4307, run.states[2][1].y[6], 1.0e-3, "first discharge voltage");
  // The hold: the current falls from the charge current.
  EXPECT_LT(run.states[1][1].y[6], 0.02);
  EXPECT_GT(run.states[1][1].y[6], 0.0);
}

TEST(SimulateCycle, CarriesTheStateThroughTheTransferFiles) {
  ScratchDirectory dir;
  // Output intervals that are not integers, so that repeated addition is visible.
  write_inputs("1.0e-8\n1.0e-10\n", "0.02\n20.1\n23.3\n200\n");
  WriteFile(kHoldTransferFile, std::string(400, 'x'));  // a longer file left by a past run
  Cycle run(200);
  run.simulate();

  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    const auto& states = run.states[step - 1];
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0].k, 0);
    const double interval = step == 3 ? 23.3 : 20.1;
    double tout = 0.0;
    for (std::size_t n = 1; n < states.size(); ++n) {
      const State& s = states[n];
      tout = tout + interval;
      if (s.idid == 3) {
        EXPECT_EQ(s.t, tout) << "output " << s.k;
      } else {
        EXPECT_EQ(s.idid, 5);
        EXPECT_LT(s.t, tout);
      }
      // The step's transfer file holds exactly the latest output, and only that.
      std::string expected;
      const double* y = s.y.data();
      if (step == 1) {
        const std::array<textio::WriteItem, 7> items = {y[0], y[1], y[2], y[3], y[4], y[5], 0.02};
        textio::append_free_format(expected, items);
        EXPECT_EQ(s.transfer, expected) << "output " << s.k;
      } else if (step == 2) {
        const std::array<textio::WriteItem, 7> items = {y[0], y[1], y[2], y[3], y[4], y[5], 1.7f};
        textio::append_free_format(expected, items);
        EXPECT_EQ(s.transfer, expected) << "output " << s.k;
        EXPECT_FALSE(s.charge_file);
      } else {
        EXPECT_FALSE(s.charge_file);
        EXPECT_FALSE(s.hold_file);
      }
    }
  }

  // Each step starts from the text the step before wrote last, its y7 from I or 1.7.
  const State& hold_start = run.states[1][0];
  EXPECT_FALSE(hold_start.charge_file);  // deleted when read
  EXPECT_EQ(hold_start.y, read_back(run.last(1).transfer));
  EXPECT_EQ(hold_start.y[6], 0.02);
  for (int i = 0; i < 6; ++i) {
    ExpectClose(run.last(1).y[static_cast<std::size_t>(i)],
                hold_start.y[static_cast<std::size_t>(i)],
                1.0e-14 * std::fabs(run.last(1).y[static_cast<std::size_t>(i)]));
  }
  const State& discharge_start = run.states[2][0];
  EXPECT_FALSE(discharge_start.hold_file);
  EXPECT_EQ(discharge_start.y, read_back(run.last(2).transfer));
  EXPECT_EQ(discharge_start.y[6], 1.7);

  EXPECT_FALSE(std::filesystem::exists(kChargeTransferFile));
  EXPECT_FALSE(std::filesystem::exists(kHoldTransferFile));
}

// Should the charge step's transfer file be removed or rewritten from outside while the step
// runs, the hold step takes what the file holds when it starts, and when the file is gone or
// holds fewer than seven values, the state the charge step stored last with y7 = I.
TEST(SimulateCycle, TheNextStepReadsTheTransferFileAsItStands) {
  const struct {
    const char* name;
    const char* content;  // null: the file is removed
    bool seven_values;
  } cases[] = {
      {"removed", nullptr, false},
      {"rewritten", "1 2 3\n4 5 6\n7\n", true},
      {"cut to three values", "1 2 3\n", false},
      // Written through a mapping, the step's next write would have met no page: SIGBUS.
      {"cut to nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    write_inputs("1.0e-8\n1.0e-10\n", "0.02\n21\n23\n200\n");
    Cycle run(200);
    run.tamper_charge_file = [&c] {
      if (c.content == nullptr) {
        std::filesystem::remove(kChargeTransferFile);
      } else {
        WriteFile(kChargeTransferFile, c.content);
      }
    };
    run.simulate();
    std::array<double, kStateSize> expected = {1, 2, 3, 4, 5, 6, 7};
    if (!c.seven_values) {
      expected = run.last(1).y;
      expected[6] = 0.02;
    }
    EXPECT_EQ(run.states[1][0].y, expected);
    EXPECT_FALSE(run.states[1][0].charge_file);
    EXPECT_FALSE(std::filesystem::exists(kChargeTransferFile));
    EXPECT_FALSE(std::filesystem::exists(kHoldTransferFile));
  }
}

// A transfer file cut from outside in the middle of its step (truncate(2), to nothing or into
// a value) raises no signal: the step's next write puts the whole state back, and the cycle is
// that of an undisturbed run, bit for bit, with no transfer file left.
TEST(SimulateCycle, ATransferFileCutFromOutsideIsWrittenWholeAgain) {
  ScratchDirectory dir;
  write_inputs("1.0e-8\n1.0e-10\n", "0.02\n21\n23\n200\n");
  Cycle undisturbed(200);
  undisturbed.simulate();
  for (const off_t length : {0, 40}) {
    SCOPED_TRACE(length);
    Cycle run(200);
    int outputs = 0;
    run.tamper_charge_file = [&] {
      if (++outputs == 50) {
        ASSERT_EQ(::truncate(kChargeTransferFile, length), 0);
      }
    };
    run.simulate();
    EXPECT_EQ(outputs, static_cast<int>(undisturbed.states[0].size()) - 1);
    EXPECT_EQ(run.idid, undisturbed.idid);
    EXPECT_EQ(run.outputs, undisturbed.outputs);
    EXPECT_FALSE(std::filesystem::exists(kChargeTransferFile));
    EXPECT_FALSE(std::filesystem::exists(kHoldTransferFile));
  }
}

TEST(SimulateCycle, ExampleVoltagesAgreeWithATighterRun) {
  const std::string source = CELLFIT_SOURCE_DIR "/examples/flowcell/";
  ScratchDirectory dir;
  WriteFile(kExperimentConditionsFile, ReadFile(source + kExperimentConditionsFile));
  WriteFile(kDaeInputFile, ReadFile(source + kDaeInputFile));
  Cycle example(196);
  example.simulate();
  write_inputs("1.0e-10\n1.0e-12\n", ReadFile(kExperimentConditionsFile));
  Cycle tight(196);
  tight.simulate();

  // The example's measured voltages are simulated at 1e-8 / 1e-10; the fit can only be as
  // good as they are. At every output of the charge and the discharge they must be within
  // 1e-6 V of the run at tolerances 100 times tighter.
  for (int step : {1, 3}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(example.last(step).k, tight.last(step).k);
    for (int k = 1; k <= example.last(step).k; ++k) {
      ExpectClose(tight.output(step, k, 7), example.output(step, k, 7), 1.0e-6,
                  "voltage at output " + std::to_string(k));
    }
  }
  // The example's shape: the charge ends at its root at output 196, the discharge runs
  // through all 196 outputs to 4508 s.
  EXPECT_EQ(example.last(1).k, 196);
  EXPECT_EQ(example.last(1).idid, 5);
  EXPECT_EQ(example.last(3).k, 196);
  EXPECT_EQ(example.last(3).t, 4508.0);
  ExpectClose(0.835, example.last(3).y[6], 0.005, "last discharge voltage");
}

// The in-memory hand-over rounds the state exactly as the transfer files do, so the two
// paths integrate the same problems: at points of the example where every step runs to its
// last output, where the charge and the discharge end before their records, where the hold
// fails, where the discharge fails and where every step fails, every stored value, every code
// and every console line agree bit for bit. One workspace serves all points, as it does in a fit.
TEST(SimulateCycle, InMemoryHandOverGivesTheTransferFilePathBitForBit) {
  const std::string source = CELLFIT_SOURCE_DIR "/examples/flowcell/";
  ScratchDirectory dir;
  WriteFile(kExperimentConditionsFile, ReadFile(source + kExperimentConditionsFile));
  WriteFile(kDaeInputFile, ReadFile(source + kDaeInputFile));
  const int ndata = 196;
  const IntegratorSettings settings = read_integrator_settings();
  const ExperimentConditions conditions = read_experiment_conditions(ndata);
  const struct {
    const char* name;
    double x[kParameterCount];
    CycleOutcome outcome;  // as the integrator gives it, checked to see each case is what it says
  } cases[] = {
      {"the guess", {10.5, 13.0, 1.30, 21.0, 0.5}, {{196, 109, 196}, {3, 5, 3}}},
      {"charge and discharge end early",
       {10.5, 13.0, 1.45, 21.0, 0.5},
       {{121, 196, 177}, {5, 3, 5}}},
      {"the hold fails", {8, 8, 1.0, 17, 0}, {{196, 1, 176}, {3, -12, 5}}},
      {"the discharge fails", {16, 16, 1.0, 23, 1}, {{153, 94, 176}, {5, 5, -1}}},
      {"every step fails", {16, 16, 1.6, 23, 1}, {{196, 1, 1}, {-6, -12, -12}}},
  };
  CycleWorkspace workspace;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle files(ndata);
    {
      std::ostringstream console;
      textio::ScopedConsoleRedirect redirect(console);
      simulate_cycle(settings, conditions, kParameterCount, c.x, files.idid,
                     files.outputs[0].data(), files.outputs[1].data(), files.outputs[2].data(),
                     ndata);
      files.console_text = console.str();
    }
    Cycle memory(ndata);
    CycleOutcome outcome;
    {
      std::ostringstream console;
      textio::ScopedConsoleRedirect redirect(console);
      outcome = simulate_cycle_in_memory(settings, conditions, workspace, kParameterCount, c.x,
                                         memory.idid, memory.outputs[0].data(),
                                         memory.outputs[1].data(), memory.outputs[2].data(), ndata);
      memory.console_text = console.str();
    }
    for (int step = 0; step < 3; ++step) {
      const auto& a = files.outputs[static_cast<std::size_t>(step)];
      const auto& b = memory.outputs[static_cast<std::size_t>(step)];
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0)
          << "step " << step + 1;
      EXPECT_EQ(outcome.outputs[step], c.outcome.outputs[step]) << "step " << step + 1;
      EXPECT_EQ(outcome.idid[step], c.outcome.idid[step]) << "step " << step + 1;
    }
    EXPECT_EQ(memory.idid, files.idid);
    EXPECT_EQ(memory.console_text, files.console_text);
  }
  EXPECT_FALSE(std::filesystem::exists(kChargeTransferFile));
  EXPECT_FALSE(std::filesystem::exists(kHoldTransferFile));
}

// Inputs given by the caller are checked before anything runs: counts the work arrays are not
// sized for, or more outputs than columns, would run past the arrays.
TEST(SimulateCycle, RejectsGivenInputsThatWouldOverrunItsArrays) {
  const struct {
    const char* name;
    IntegratorSettings settings;
    int nout;
  } cases[] = {
      {"five differential", {5, 1, 1e-8, 1e-10}, 5},
      {"two algebraic", {6, 2, 1e-8, 1e-10}, 5},
      {"NOUT above ndata", {6, 1, 1e-8, 1e-10}, 6},
  };
  ScratchDirectory dir;
  CycleWorkspace workspace;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cycle run(5);
    const ExperimentConditions conditions{0.02, 21.0, 23.0, c.nout};
    EXPECT_THROW(simulate_cycle(c.settings, conditions, kParameterCount, kTruth, run.idid,
                                run.outputs[0].data(), run.outputs[1].data(), run.outputs[2].data(),
                                run.ndata),
                 std::invalid_argument);
    EXPECT_THROW(simulate_cycle_in_memory(c.settings, conditions, workspace, kParameterCount,
                                          kTruth, run.idid, run.outputs[0].data(),
                                          run.outputs[1].data(), run.outputs[2].data(), run.ndata),
                 std::invalid_argument);
    EXPECT_EQ(run.output(1, 1, 7), -7.0);  // nothing ran
  }
}

TEST(SimulateCycle, AFailingStepPrintsItsCodeAndTheNextStepsStillRun) {
  ScratchDirectory dir;
  // Tolerances far below the rounding of a double: no step's initial values can be made
  // consistent, so every step's first call fails.
  write_inputs("1.0e-300\n0\n", "0.02\n21.0\n23.0\n5\n");
  Cycle run(5);
  run.simulate();
  EXPECT_EQ(run.idid, -12);
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(run.states[step - 1].size(), 2u);  // the initial state and one output
    EXPECT_EQ(run.output(step, 2, 7), -7.0);
  }
  // The bare code line ends each step, after the integrator's own messages.
  std::size_t count = 0, at = 0;
  const std::string line = "         -12\r\n";
  while ((at = run.console_text.find(line, at)) != std::string::npos) {
    ++count;
    at += line.size();
  }
  EXPECT_EQ(count, 3u) << run.console_text;
  EXPECT_TRUE(run.console_text.ends_with(line));
  EXPECT_FALSE(std::filesystem::exists(kChargeTransferFile));
  EXPECT_FALSE(std::filesystem::exists(kHoldTransferFile));
}

TEST(SimulateCycle, RejectsInputsTheModelCannotWorkWith) {
  const struct {
    const char* dae_input;
    const char* conditions;
    int ndata;
    const char* file;
    const char* value;
  } cases[] = {
      {"5\n1\n1e-8\n1e-10\n", "0.02\n21\n23\n5\n", 5, kDaeInputFile, " 5"},
      {"6\n2\n1e-8\n1e-10\n", "0.02\n21\n23\n5\n", 5, kDaeInputFile, " 2"},
      {"6\n1\n1e-8\n1e-10\n", "0.02\n21\n23\n0\n", 5, kExperimentConditionsFile, " 0"},
      {"6\n1\n1e-8\n1e-10\n", "0.02\n21\n23\n6\n", 5, kExperimentConditionsFile, " 6"},
      {"6\n1\n1e-8\n", "0.02\n21\n23\n5\n", 5, kDaeInputFile, "end-of-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dae_input + std::string(" / ") + c.conditions);
    ScratchDirectory dir;
    WriteFile(kDaeInputFile, c.dae_input);
    WriteFile(kExperimentConditionsFile, c.conditions);
    // Transfer files of an aborted run are not left behind either.
    WriteFile(kChargeTransferFile, "1\n");
    Cycle run(c.ndata);
    try {
      run.simulate();
      ADD_FAILURE() << "no error";
    } catch (const textio::FatalInputError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(c.file), std::string::npos) << what;
      EXPECT_NE(what.find(c.value), std::string::npos) << what;
    }
    EXPECT_TRUE(run.states[0].empty());
    EXPECT_FALSE(std::filesystem::exists(kChargeTransferFile));
  }
}

TEST(ReadTransferState, TakesSevenValuesOrLeavesTheStateAlone) {
  const struct {
    const char* name;
    const char* content;  // null: no file
    bool read;
  } cases[] = {
      {"three lines", "1 2 3\r\n4 5 6\r\n7\r\n", true},
      {"one line", "1, 2, 3, 4, 5, 6, 7, 8\n", true},
      {"six values", "1 2 3\n4 5 6\n", false},
      {"empty", "", false},
      {"missing", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    if (c.content != nullptr) WriteFile("state.txt", c.content);
    double y[kStateSize] = {-1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(read_transfer_state("state.txt", 20, y), c.read);
    for (int i = 0; i < kStateSize; ++i) EXPECT_EQ(y[i], c.read ? i + 1.0 : -1.0);
    EXPECT_FALSE(std::filesystem::exists("state.txt"));
  }
  ScratchDirectory dir;
  WriteFile("state.txt", "NaN 1 2 3 4 5 6\n");
  double y[kStateSize] = {};
  EXPECT_THROW(read_transfer_state("state.txt", 20, y), textio::FatalInputError);
  EXPECT_FALSE(std::filesystem::exists("state.txt"));
}

}  // namespace
}  // namespace cellfit::cellmodel
