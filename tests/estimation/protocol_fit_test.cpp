// The measured cycle in the fit: "Protocol.txt" read or refused line by line; with the
// specified limits and no rests the residuals are those without a protocol bit for bit; the
// rests' records join the residual vector, measured minus simulated; a least-squares problem
// reads each experiment's protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "cellfit/cellmodel/protocol_cycle.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/estimation/cycle_evaluator.hpp"
#include "cellfit/estimation/protocol_file.hpp"
#include "cellfit/least_squares/problem.hpp"
#include "cellfit/least_squares/residual_diagnostics.hpp"
#include "cellfit/textio.hpp"
#include "test_support.hpp"

namespace cellfit::estimation {
namespace {

using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

// Both points hold the parameters in the order of the driver's report: anode rate constant,
// cathode rate constant, formal potential, proton diffusion, cell resistance. The comparisons
// below are run at both, so that agreement at one point by chance is not enough.
constexpr double kTruth[kParameterCount] = {11.5, 12.0, 1.35, 20.0, 0.3};
constexpr double kGuess[kParameterCount] = {10.5, 13.0, 1.30, 21.0, 0.5};

// One text packs the lexical variants together: a byte order mark, tabs, a CRLF ending, trailing
// comments, a blank line between two records, and keys and rests in mixed order. The blank line
// must not count as one of the 3 records announced by the rest line.
TEST(ProtocolFile, ReadsEveryItem) {
  // A hex escape takes in every hex digit that follows it, so the '#' right after \xBF is what
  // ends the byte order mark. A first line starting with "charge" would have its 'c' swallowed
  // into the escape.
  const cellmodel::Protocol p = read_protocol_text(
      "\xEF\xBB\xBF# cellfit protocol\n"
      "charge_end_voltage 1.65   # V\n"
      "\thold_end_current\t1e-3\r\n"
      "rest before_discharge 1800 3\n"
      "600 1.3650\n"
      "\n"
      "1200 1.3641  # a comment\n"
      "1800 1.3638\n"
      "rest after_discharge 600 0\n"
      "discharge_end_voltage 0.9\n",
      "Protocol.txt");
  EXPECT_EQ(p.charge_end_voltage, 1.65);
  EXPECT_EQ(p.hold_end_current, 1e-3);
  EXPECT_EQ(p.discharge_end_voltage, 0.9);
  // A rest the file does not mention is read as duration 0 and not as an error.
  EXPECT_EQ(p.before_charge.duration, 0.0);
  EXPECT_EQ(p.before_discharge.duration, 1800.0);
  EXPECT_EQ(p.before_discharge.times, (std::vector<double>{600, 1200, 1800}));
  EXPECT_EQ(p.before_discharge.voltages, (std::vector<double>{1.3650, 1.3641, 1.3638}));
  // A record count of 0 is valid with a positive duration: the rest takes place, and nothing
  // measured in it is compared.
  EXPECT_EQ(p.after_discharge.duration, 600.0);
  EXPECT_TRUE(p.after_discharge.times.empty());

  // Keys not given keep the specified cycle's values.
  const cellmodel::Protocol empty = read_protocol_text("# nothing\n", "Protocol.txt");
  EXPECT_EQ(empty.charge_end_voltage, 1.7);
  EXPECT_EQ(empty.hold_end_current, 3.0e-4);
  EXPECT_EQ(empty.discharge_end_voltage, 0.8);
}

// Every text is expected to stop at the one fault its report describes. Reports are compared
// whole, so rewording a message in the reader means changing it here too.
TEST(ProtocolFile, RefusesBadFilesNamingTheLine) {
  struct Case {
    const char* text;
    const char* report;  // the whole report after "P.txt: "
  };
  const Case cases[] = {
      {"charge_end_voltage 1.7\ncharge_end_voltage 1.6\n",
       "line 2: charge_end_voltage is given twice (first on line 1)"},
      {"hold_end_curent 1e-3\n",
       "line 1: unknown key 'hold_end_curent'; the keys are "
       "charge_end_voltage, hold_end_current, discharge_end_voltage and "
       "rest"},
      {"charge_end_voltage\n", "line 1: charge_end_voltage takes 1 value, the line has 0"},
      {"hold_end_current 1e-3 A\n", "line 1: hold_end_current takes 1 value, the line has 2"},
      {"discharge_end_voltage nan\n",
       "line 1: the value of discharge_end_voltage 'nan' is not a finite number"},
      {"charge_end_voltage 1e999\n",
       "line 1: the value of charge_end_voltage '1e999' is not a finite number"},
      {"charge_end_voltage 7\n", "line 1: the charge end voltage is 7 V; it must be in (0, 5] V"},
      {"hold_end_current 0\n",
       "line 1: the hold end current is 0 A; it must be greater than 0 "
       "(the current the hold falls to)"},
      {"# x\ndischarge_end_voltage 1.8\n",
       "line 2: the discharge end voltage 1.8 V is not below the charge end voltage 1.7 V"},
      {"rest between 10 0\n",
       "line 1: unknown rest 'between'; the rests are before_charge, "
       "before_discharge and after_discharge"},
      {"rest after_discharge 10 0\nrest after_discharge 10 0\n",
       "line 2: the rest after_discharge is given twice (first on line 1)"},
      {"rest before_discharge -1 0\n", "line 1: the duration -1 s is negative"},
      {"rest before_discharge 10 1.5\n", "line 1: the record count 1.5 is not a whole number >= 0"},
      {"rest before_discharge 0 1\n1 1.3\n", "line 1: a rest of duration 0 has no records"},
      {"rest before_discharge 10 3\n5 1.3\n10 1.3\n",
       "line 1: the rest before_discharge gives 3 records, and 2 record lines follow it"},
      {"rest before_discharge 10 2\n5 1.3\ncharge_end_voltage 1.7\n",
       "line 1: the rest before_discharge gives 2 records, and 1 record lines follow it"},
      {"rest before_discharge 10 1\n5 1.3\n10 1.3\n",
       "line 3: a record line outside a rest (or beyond the record count its rest line gives)"},
      {"rest before_discharge 10 2\n5 1.3\n5 1.3\n",
       "line 3: the record time 5 s must be after 5 s and not after the rest's duration 10 s"},
      {"rest before_discharge 10 1\n0 1.3\n",
       "line 2: the record time 0 s must be after 0 s and not after the rest's duration 10 s"},
      {"rest before_discharge 10 1\n11 1.3\n",
       "line 2: the record time 11 s must be after 0 s and not after the rest's duration 10 s"},
      {"rest before_discharge 10 1\n5 0\n", "line 2: the voltage 0 V must be in (0, 5] V"},
      {"rest before_discharge 10 1\n5 1.3 2\n",
       "line 2: a record of the rest before_discharge is two values, time (s) and voltage (V); "
       "the line has 3"},
      {"rest before_discharge 10 1\n5 1,3\n", "line 2: the voltage '1,3' is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read_protocol_text(c.text, "P.txt");
      // This records a failure without throwing, so the loop still goes through the remaining
      // cases.
      ADD_FAILURE() << "accepted";
    } catch (const textio::FatalInputError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("P.txt: ") + c.report);
    }
  }
}

// A missing file is a normal result, an empty optional, because the protocol is optional. A
// directory of that name is an error and must not pass for a missing file.
TEST(ProtocolFile, IsReadFromTheDirectoryAsEveryInputIs) {
  ScratchDirectory dir;
  EXPECT_FALSE(read_protocol_file(".").has_value());
  std::filesystem::create_directory(kProtocolFile);
  EXPECT_THROW(read_protocol_file("."), textio::FatalInputError);
  std::filesystem::remove(kProtocolFile);
  WriteFile(kProtocolFile, "hold_end_current 0.001\n");
  // The assertion leaves the test if the optional is empty, which keeps the dereference on the
  // next line valid.
  ASSERT_TRUE(read_protocol_file(".").has_value());
  EXPECT_EQ(read_protocol_file(".")->hold_end_current, 0.001);
}

// The bundled example as one experiment, with the inputs the driver reads.
class ExampleExperiment : public ::testing::Test {
 protected:
  // The order matters: the files must be in place before anything is read, and reading the voltage
  // data sets ndata, which the reader of the conditions then takes as an argument.
  ExampleExperiment() {
    cellfit::testing::CopyExample(dir_.path());
    read_voltage_data(experiment_.ndata, experiment_.measured);
    settings_ = cellmodel::read_integrator_settings();
    experiment_.conditions = cellmodel::read_experiment_conditions(experiment_.ndata);
  }
  // Declared first, so the directory exists before the other members are built and is removed
  // after they are destroyed.
  ScratchDirectory dir_;
  cellmodel::IntegratorSettings settings_;
  Experiment experiment_;
};

// The protocol path must do the same arithmetic in the same order as the plain path when it asks
// for nothing different. The rest before the charge carries two records here to show that they
// change neither the residual count nor the values.
TEST_F(ExampleExperiment, SpecifiedLimitsWithoutRestsGiveTheResidualsBitForBit) {
  Experiment with = experiment_;
  with.protocol = cellmodel::Protocol{};
  with.protocol->before_charge.duration = 300.0;  // not simulated, not compared
  with.protocol->before_charge.times = {100.0, 300.0};
  with.protocol->before_charge.voltages = {0.92, 0.92};
  CycleEvaluator plain(settings_, experiment_);
  CycleEvaluator measured(settings_, with);
  // The count has to agree before the loop, since the buffer for the second evaluator is sized
  // from the first one's count.
  ASSERT_EQ(measured.residual_count(), plain.residual_count());
  for (const double* x : {kGuess, kTruth}) {
    std::vector<double> a(static_cast<std::size_t>(plain.residual_count()));
    std::vector<double> b(a.size());
    ASSERT_TRUE(plain.residuals(x, a.data()));
    ASSERT_TRUE(measured.residuals(x, b.data()));
    // Comparing bytes is stricter than comparing values: it would also tell 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
    EXPECT_EQ(measured.criterion(x), plain.criterion(x));
  }
}

TEST_F(ExampleExperiment, TheRestsRecordsJoinTheResiduals) {
  cellmodel::Protocol protocol;
  protocol.hold_end_current = 1.0e-3;
  protocol.before_discharge = {1800.0, {600.0, 1200.0, 1800.0}, {1.66, 1.65, 1.64}};
  // Three records are given and two are expected to be compared, those at 100 s and 200 s. The
  // voltages of both rests are simply chosen numbers, since the test checks the subtraction and
  // not the quality of the fit.
  protocol.after_discharge = {1200.0, {100.0, 200.0, 600.0}, {0.95, 0.97, 0.99}};
  Experiment with = experiment_;
  with.protocol = protocol;
  CycleEvaluator evaluator(settings_, with);
  const int ndata = experiment_.ndata;
  // The record at 600 s after the discharge lies beyond the limit of what is simulated.
  ASSERT_EQ(evaluator.residual_count(), 2 * ndata + 3 + 2);
  // The count worked out from the experiment alone must match the evaluator's, or a buffer sized
  // by one would not fit the other.
  EXPECT_EQ(residual_count(with), evaluator.residual_count());
  std::vector<double> r(static_cast<std::size_t>(evaluator.residual_count()));
  ASSERT_TRUE(evaluator.residuals(kTruth, r.data()));

  // The same cycle simulated directly: the rests' residuals are measured minus simulated.
  const cellmodel::RestRecords rests = cellmodel::simulated_rest_records(protocol);
  // Each simulated record takes 7 doubles with the voltage last, and the buffer holds three blocks
  // of ndata records, starting at 0, 7 * ndata and 14 * ndata. The rests have buffers of their
  // own, sized by the records simulated and not by those given.
  std::vector<double> steps(static_cast<std::size_t>(3 * 7 * ndata));
  std::vector<double> before(static_cast<std::size_t>(7 * rests.before_discharge));
  std::vector<double> after(static_cast<std::size_t>(7 * rests.after_discharge));
  cellmodel::ProtocolWorkspace workspace;
  const cellmodel::ProtocolOutcome outcome = cellmodel::simulate_protocol_cycle(
      settings_, experiment_.conditions, protocol, workspace, kParameterCount, kTruth,
      {steps.data(), steps.data() + 7 * ndata, steps.data() + 14 * ndata, before.data(),
       after.data()},
      ndata);
  // A failed step of 0 means the whole cycle was simulated; after a failure the buffers would hold
  // nothing worth comparing.
  ASSERT_EQ(outcome.failed_step, 0);
  for (int k = 0; k < 3; ++k) {
    // The rest before the discharge follows the 2 * ndata residuals of the charge and discharge.
    // For k = 1, the residual at 2 * ndata + 1 is 1.65 minus before[13], the voltage of the second
    // record.
    EXPECT_EQ(r[static_cast<std::size_t>(2 * ndata + k)],
              protocol.before_discharge.voltages[static_cast<std::size_t>(k)] -
                  before[static_cast<std::size_t>(7 * k + 6)]);
  }
  for (int k = 0; k < 2; ++k) {
    // The 3 skips the records of the rest before the discharge, so this rest takes the last two
    // places of the vector.
    EXPECT_EQ(r[static_cast<std::size_t>(2 * ndata + 3 + k)],
              protocol.after_discharge.voltages[static_cast<std::size_t>(k)] -
                  after[static_cast<std::size_t>(7 * k + 6)]);
  }
  // The criterion is the total sum of squares over (residuals - 5).
  double sum = 0.0;
  for (int i = 0; i < ndata; ++i) {
    // Floating-point addition depends on its order, and the check below is for exact equality.
    // Each pass adds the charge term before the running sum and the discharge term after it, and
    // the rests come last; regrouping the terms could change the last bits.
    sum = r[static_cast<std::size_t>(i)] * r[static_cast<std::size_t>(i)] + sum +
          r[static_cast<std::size_t>(ndata + i)] * r[static_cast<std::size_t>(ndata + i)];
  }
  for (std::size_t i = static_cast<std::size_t>(2 * ndata); i < r.size(); ++i) sum += r[i] * r[i];
  EXPECT_EQ(evaluator.criterion(kTruth), sum / static_cast<double>(r.size() - 5));
}

// The evaluator and the residual buffer are built before the counter starts, so their allocations
// are not counted. What remains is the cost of repeated evaluation, including the first one, with
// no warm-up call allowed for.
TEST_F(ExampleExperiment, EvaluatingTheMeasuredCycleAllocatesNothing) {
  CELLFIT_SKIP_WITHOUT_ALLOCATION_COUNTING();
  Experiment with = experiment_;
  with.protocol = cellmodel::Protocol{};
  with.protocol->hold_end_current = 1.0e-3;
  with.protocol->before_discharge = {1800.0, {600.0, 1200.0, 1800.0}, {1.66, 1.65, 1.64}};
  with.protocol->after_discharge = {200.0, {100.0, 200.0}, {0.95, 0.97}};
  CycleEvaluator evaluator(settings_, with);
  std::vector<double> r(static_cast<std::size_t>(evaluator.residual_count()));
  const cellfit::testing::AllocationCounter counter;
  for (const double* x : {kGuess, kTruth}) {
    EXPECT_TRUE(evaluator.residuals(x, r.data()));
    // The value is not needed; the call is made so that its allocations are counted as well.
    evaluator.criterion(x);
  }
  EXPECT_EQ(counter.count(), 0);
}

// Both experiments share the same voltages and conditions and differ only in the protocol file, so
// any difference in counts or notices comes from the protocol.
TEST_F(ExampleExperiment, AProblemReadsEachExperimentsProtocol) {
  std::filesystem::create_directory("measured");
  for (const char* file : {"Voltage data.txt", "Experimental conditions.txt"}) {
    std::filesystem::copy_file(file, std::filesystem::path("measured") / file);
  }
  // The rests are written in the opposite order to the cycle, which the reader accepts. Of the 3
  // records only the 2 before the discharge are compared.
  WriteFile("measured/Protocol.txt",
            "rest before_discharge 600 2\n300 1.66\n600 1.65\n"
            "rest before_charge 60 1\n60 0.92\n");
  std::vector<std::string> notices;
  const least_squares::Problem problem = least_squares::read_problem(notices, {".", "measured"});
  ASSERT_EQ(problem.experiments.size(), 2u);
  EXPECT_FALSE(problem.experiments[0].protocol.has_value());
  ASSERT_TRUE(problem.experiments[1].protocol.has_value());
  // Two experiments give 2 * ndata residuals each, and the rest before the discharge adds 2.
  EXPECT_EQ(problem.residual_count(), 4 * experiment_.ndata + 2);
  // The cycles with sensitivities are the specified one: this problem takes differences.
  EXPECT_FALSE(least_squares::sensitivities_apply(problem));
  ASSERT_EQ(notices.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this tests that the notice
  // begins with the text.
  EXPECT_EQ(notices[0].rfind("measured/Protocol.txt: the cycle as measured: charge to 1.7 V", 0),
            0u);
  EXPECT_NE(notices[1].find("the rest before the charge (60 s, 1 records) is not simulated"),
            std::string::npos);

  // With the protocol's experiment first, each step's diagnostics read its own residuals: the
  // rest's records are a step of their own, and the next experiment's start after them.
  const least_squares::Problem reversed = least_squares::read_problem(notices, {"measured", "."});
  least_squares::ResidualModel model(reversed);
  std::vector<double> r(static_cast<std::size_t>(model.residual_count()));
  ASSERT_TRUE(model.residuals(kTruth, r.data()));
  const auto findings = least_squares::diagnose_problem(reversed, r.data(), std::nullopt);
  // The measured experiment gives three entries, charge, discharge and rest, and the plain one
  // gives two.
  ASSERT_EQ(findings.size(), 5u);
  EXPECT_EQ(findings[2].experiment, 0);
  EXPECT_EQ(findings[2].step, "rest before_discharge");
  EXPECT_TRUE(findings[2].rest);
  EXPECT_EQ(findings[2].findings.records, 2);
  // The same residuals are reduced by two routes, the diagnostics and the experiment's fit. If a
  // route started the second experiment at 2 * ndata instead of 2 * ndata + 2, the values compared
  // for it below would come from shifted residuals.
  EXPECT_DOUBLE_EQ(findings[2].findings.rmse,
                   least_squares::experiment_fit(reversed, 0, r.data()).rmse_rests);
  EXPECT_EQ(findings[3].experiment, 1);
  EXPECT_DOUBLE_EQ(findings[3].findings.rmse,
                   least_squares::experiment_fit(reversed, 1, r.data()).rmse_charge);
  EXPECT_DOUBLE_EQ(findings[4].findings.rmse,
                   least_squares::experiment_fit(reversed, 1, r.data()).rmse_discharge);

  // A fault in one experiment's protocol refuses the whole problem, and the report carries the
  // directory so that the user can tell which file is meant.
  WriteFile("measured/Protocol.txt", "rest before_discharge 600 2\n300 1.66\n");
  try {
    least_squares::read_problem(notices, {".", "measured"});
    ADD_FAILURE() << "accepted";
  } catch (const textio::FatalInputError& error) {
    EXPECT_EQ(std::string(error.what()),
              "measured/Protocol.txt: line 1: the rest before_discharge gives 2 records, and 1 "
              "record lines follow it");
  }
}

}  // namespace
}  // namespace cellfit::estimation
