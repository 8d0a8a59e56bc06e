// cellfit-prepare on exports of a cycle whose every step is a closed form: the voltage is
// linear in time in the charge and the discharge, so linear interpolation reproduces it
// exactly and every record has a known value; the layouts, the bad exports and the
// experiments that differ from the model are tables over that cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"
#include "export_writer.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::ExpectClose;
using cellfit::testing::ExportLayout;
using cellfit::testing::ExportSample;
using cellfit::testing::ExportText;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

// The cycle, logged every 10 s: rest 0..90 s; charge 100..1100 s at +20 mA, the voltage
// rising linearly from 1.5 V to the charge end; the hold at that voltage for 500 s (unless the
// shape says otherwise), the current falling exponentially from the charge's to the hold end;
// rest for 90 s; then, 100 s after the hold, the discharge for 1234.5 s (a duration that 200
// records at a four-digit interval overshoot), the voltage falling linearly from 1.45 V to the
// discharge end; rest for 60 s. The hold's first sample repeats the charge's last time, as
// instruments log a step's start.
struct CycleShape {
  double charge_end_voltage = 1.7;
  double hold_end_current = 0.3e-3;
  double discharge_end_voltage = 0.8;
  double charge_current = 0.02;
  double discharge_current = -0.02;
  double charge_drift = 0.0;  // relative change of the charge current from start to end
  double hold_duration = 500.0;
  bool hold = true;
  bool discharge = true;
};

constexpr double kChargeStart = 100.0, kChargeDuration = 1000.0;
constexpr double kDischargeDuration = 1234.5;

double ChargeVoltage(const CycleShape& shape, double tau) {
  return 1.5 + (shape.charge_end_voltage - 1.5) * tau / kChargeDuration;
}
double DischargeVoltage(const CycleShape& shape, double tau) {
  return 1.45 - (1.45 - shape.discharge_end_voltage) * tau / kDischargeDuration;
}

std::vector<ExportSample> ShapedCycle(const CycleShape& shape) {
  std::vector<ExportSample> samples;
  for (int j = 0; j < 10; ++j) samples.push_back({1, 10.0 * j, 0.0, 1.45});
  for (int j = 0; j <= 100; ++j) {
    const double tau = 10.0 * j;
    const double current =
        shape.charge_current * (1.0 + shape.charge_drift * (tau / kChargeDuration - 0.5));
    samples.push_back({2, kChargeStart + tau, current, ChargeVoltage(shape, tau)});
  }
  if (!shape.hold) return samples;
  const double start_current = samples.back().current;
  const double decay = shape.hold_duration / std::log(start_current / shape.hold_end_current);
  const double hold_start = kChargeStart + kChargeDuration;
  for (int j = 0; 10.0 * j <= shape.hold_duration; ++j) {
    const double tau = 10.0 * j;
    samples.push_back(
        {3, hold_start + tau, start_current * std::exp(-tau / decay), shape.charge_end_voltage});
  }
  const double rest_start = hold_start + shape.hold_duration;
  for (int j = 1; j < 10; ++j) samples.push_back({4, rest_start + 10.0 * j, 0.0, 1.6});
  if (!shape.discharge) return samples;
  const double discharge_start = rest_start + 100.0;
  for (int j = 0; j <= 124; ++j) {
    const double tau = std::min(10.0 * j, kDischargeDuration);
    samples.push_back(
        {5, discharge_start + tau, shape.discharge_current, DischargeVoltage(shape, tau)});
  }
  const double end = discharge_start + kDischargeDuration;
  for (int j = 1; j <= 6; ++j) samples.push_back({6, end - 4.5 + 10.0 * j, 0.0, 1.0});
  return samples;
}

std::string PrepareProgram() {
  return CELLFIT_PREPARE_PROGRAM;
}

// What cellfit-prepare wrote into the current directory, read as cellfit reads it.
struct Prepared {
  std::int32_t records = 0;
  std::vector<double> charge, discharge;
  cellfit::cellmodel::ExperimentConditions conditions;
};

Prepared ReadPrepared() {
  Prepared p;
  auto reader = cellfit::textio::FreeFormatReader::open("Voltage data.txt",
                                                        cellfit::textio::unit::voltage_data);
  reader.read({&p.records});
  p.charge.resize(static_cast<std::size_t>(p.records));
  p.discharge.resize(static_cast<std::size_t>(p.records));
  for (std::size_t i = 0; i < p.charge.size(); ++i) reader.read({&p.charge[i], &p.discharge[i]});
  p.conditions = cellfit::cellmodel::read_experiment_conditions(p.records);
  return p;
}

// ---------------------------------------------------------------------------------------
// Layouts: every one gives the same records.

struct LayoutCase {
  const char* name;
  ExportLayout layout;
  std::vector<std::string> options;  // beyond the export's name
  double current_sign = 1.0;         // -1: the instrument counts the charge negative
};

ExportLayout Tabbed() {
  return {};
}

ExportLayout CommaClock() {
  ExportLayout l;
  l.delimiter = ',';
  l.byte_order_mark = true;
  l.crlf = true;
  l.quoted_header = true;
  l.preamble = "Instrument,\"Cycler, channel 3\"\nStarted,2024-03-18 09:12:05\n\n";
  l.step_header = "";
  l.time_header = "Time";
  l.clock_times = true;
  l.current_header = "Current (A)";
  l.current_scale = 1.0;
  l.voltage_header = "Voltage (V)";
  return l;
}

ExportLayout SemicolonDecimalComma() {
  ExportLayout l;
  l.delimiter = ';';
  l.decimal_comma = true;
  l.preamble = "Zellname;Test 7\nKanal;3\n";
  l.step_header = "Ns";
  l.time_header = "time/s";
  l.current_header = "I/mA";
  l.voltage_header = "Ewe/V";
  return l;
}

ExportLayout TabDecimalCommaNamedSteps() {
  ExportLayout l;
  l.decimal_comma = true;
  l.crlf = true;
  l.step_header = "Step Type";
  l.step_names = {"", "Rest", "CC_Chg", "CV_Chg", "Rest", "CC_DChg", "Rest"};
  l.time_header = "Test Time";
  l.current_header = "Amps";
  l.current_scale = 1.0;
  l.voltage_header = "Volts";
  return l;
}

ExportLayout MinutesEcell() {
  ExportLayout l;
  l.delimiter = ',';
  l.step_header = "Step";
  l.time_header = "Time (min)";
  l.time_scale = 60.0;
  l.current_header = "Current (mA)";
  l.voltage_header = "Ecell/V";
  return l;
}

ExportLayout OwnHeaders() {
  ExportLayout l;
  l.delimiter = ';';
  l.step_header = "";
  l.time_header = "Elapsed";
  l.current_header = "Strom";
  l.voltage_header = "Spannung";
  l.voltage_scale = 1e-3;
  return l;
}

const LayoutCase kLayouts[] = {
    {"TabWithStepIndexAndMilliamperes", Tabbed(), {}},
    {"CommaWithClockTimesQuotesBomCrlfAndNoStep", CommaClock(), {}},
    {"SemicolonWithDecimalComma", SemicolonDecimalComma(), {}},
    {"TabWithDecimalCommaAndNamedSteps", TabDecimalCommaNamedSteps(), {}},
    {"CommaWithMinutes", MinutesEcell(), {}},
    {"HeadersNamedOnTheCommandLine",
     OwnHeaders(),
     {"--columns", "time=Elapsed[s],current=Strom[mA],voltage=Spannung[mV]"}},
    {"ChargeCountedNegative", Tabbed(), {}, -1.0},
};

void PrintTo(const LayoutCase& c, std::ostream* out) {
  *out << c.name;
}

class PrepareLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PrepareLayout, RecordsAreTheVoltageAtEachIntervalAfterTheStepStart) {
  const LayoutCase& c = GetParam();
  ScratchDirectory dir;
  const CycleShape shape;
  std::vector<ExportSample> samples = ShapedCycle(shape);
  for (ExportSample& s : samples) s.current *= c.current_sign;
  WriteFile("export.txt", ExportText(samples, c.layout));
  std::vector<std::string> arguments = {"export.txt"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());

  const auto run = RunProgram(PrepareProgram(), arguments);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;

  const Prepared p = ReadPrepared();
  ASSERT_EQ(p.records, 200);
  // Charge and hold span max(1000, 500) s in 200 outputs: 5 s; the discharge 1234.5 s:
  // 6.1725 s, rounded up to four digits.
  EXPECT_EQ(p.conditions.charge_interval, 5.0);
  EXPECT_EQ(p.conditions.discharge_interval, 6.173);
  EXPECT_EQ(p.conditions.nout, 200);
  // The written current has ten significant digits.
  ExpectClose(0.02, p.conditions.current, 1e-12, "current");
  // Ten significant digits in the export (and times in minutes rounded to ten digits) leave
  // the records within 1e-8 V of the closed form.
  constexpr double kTolerance = 1e-8;
  for (std::size_t i = 0; i < p.charge.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    const double k = static_cast<double>(i + 1);
    ExpectClose(ChargeVoltage(shape, k * 5.0), p.charge[i], kTolerance, "charge");
    // The last record's time, 200 * 6.173 = 1234.6 s, lies beyond the discharge's end: it
    // takes the last sample's voltage instead of extrapolating.
    const double discharge_time = std::min(k * 6.173, kDischargeDuration);
    ExpectClose(DischargeVoltage(shape, discharge_time), p.discharge[i], kTolerance, "discharge");
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PrepareLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& instance) { return std::string(instance.param.name); });

// ---------------------------------------------------------------------------------------
// Bad exports: exit status 1, a message that names the file and says what is wrong, and
// nothing written.

struct BadExportCase {
  const char* name;
  std::string text;
  std::vector<std::string> expected;  // parts of the message
};

std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

std::vector<BadExportCase> BadExports() {
  const std::string good = ExportText(ShapedCycle({}), Tabbed());
  CycleShape no_discharge;
  no_discharge.discharge = false;
  CycleShape only_charge;
  only_charge.hold = false;
  // Line 1 is the header, sample n (from 0) is on line n + 2.
  std::vector<ExportSample> sign_change = ShapedCycle({});
  sign_change[40].current = -0.02;
  return {
      {"NoVoltageColumn",
       ReplaceFirst(good, "Voltage(V)", "Temperature(C)"),
       {"export.txt, line 1 (the header): no voltage column", "Ewe/V", "Volts", "--columns"}},
      {"NonNumericValue",
       ReplaceFirst(good, "\t1.5\n", "\tn/a\n"),
       {"export.txt, line 12: 'n/a' under the header 'Voltage(V)' is not a number"}},
      {"UnknownUnit",
       ReplaceFirst(good, "Current(mA)", "Current(kA)"),
       {"export.txt, line 1: unknown unit 'kA' in the current header 'Current(kA)'", "mA"}},
      {"NoDischarge",
       ExportText(ShapedCycle(no_discharge), Tabbed()),
       {"export.txt: no complete", "no discharge", "found: rest", "voltage hold at 1.700 V"}},
      {"OnlyACharge",
       ExportText(ShapedCycle(only_charge), Tabbed()),
       {"export.txt: no complete", "no voltage hold right after the charge",
        "constant current +20.000 mA, voltage 1.500 to 1.700 V, lines 12 to 112"}},
      {"CurrentChangesSignWithinAStep",
       ExportText(sign_change, Tabbed()),
       {"export.txt, lines 12 to 112", "step '2' changes sign within the step",
        "-20.000 mA to +20.000 mA"}},
      {"EmptyFile", "", {"export.txt is empty"}},
      {"HeaderOnly", "Test_Time(s)\tCurrent(mA)\tVoltage(V)\n", {"export.txt, line 1: no data"}},
  };
}

TEST(PrepareBadExport, EndsWithStatusOneAndSaysWhatIsWrong) {
  for (const BadExportCase& c : BadExports()) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    WriteFile("export.txt", c.text);
    const auto run = RunProgram(PrepareProgram(), {"export.txt"});
    EXPECT_EQ(run.status, 1) << run.output;
    for (const std::string& part : c.expected) {
      EXPECT_NE(run.output.find(part), std::string::npos) << "missing: " << part << "\n"
                                                          << run.output;
    }
    // Only the export is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(PrepareBadExport, AMissingExportOrBadOptionIsReported) {
  ScratchDirectory dir;
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* expected;
  } cases[] = {
      {{"missing.txt"}, 1, "cannot open the export missing.txt"},
      {{"missing.txt", "--records", "201"}, 1, "--records"},
      {{"missing.txt", "--columns", "volts=U"}, 1, "--columns: 'volts=U' does not name"},
      {{}, 1, "EXPORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto run = RunProgram(PrepareProgram(), c.arguments);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
  }
}

// ---------------------------------------------------------------------------------------
// Experiments that differ from the model: prepared all the same, with a warning each.

struct WarningCase {
  const char* name;
  CycleShape shape;
  std::vector<std::string> expected;  // warnings; an empty list expects none
};

std::vector<WarningCase> WarningCases() {
  std::vector<WarningCase> cases;
  cases.push_back({"TheModelsExperiment", {}, {}});
  CycleShape low_limit;
  low_limit.charge_end_voltage = 1.65;
  cases.push_back({"ChargeAndHoldAtAnotherVoltage",
                   low_limit,
                   {"the charge ends at 1.650 V; the model's charge ends at 1.7 V",
                    "the voltage hold is at 1.650 V; the model holds 1.7 V"}});
  CycleShape hold_end;
  hold_end.hold_end_current = 1e-3;
  cases.push_back({"HoldEndsAtAnotherCurrent",
                   hold_end,
                   {"the voltage hold ends at 1.000 mA; the model's hold ends at 0.3 mA"}});
  CycleShape discharge_end;
  discharge_end.discharge_end_voltage = 0.9;
  cases.push_back({"DischargeEndsAtAnotherVoltage",
                   discharge_end,
                   {"the discharge ends at 0.900 V; the model's discharge ends at 0.8 V"}});
  CycleShape smaller_discharge;
  smaller_discharge.discharge_current = -0.015;
  cases.push_back({"DischargeCurrentOfAnotherSize",
                   smaller_discharge,
                   {"the discharge current -15.000 mA is not the opposite of the charge current "
                    "+20.000 mA; the model discharges at -20.000 mA"}});
  CycleShape drifting;
  drifting.charge_drift = 0.02;
  cases.push_back({"ChargeCurrentVaries",
                   drifting,
                   {"the current of the charge varies by 2.00 % (+19.800 mA to +20.200 mA)"}});
  // Charge and hold share the output interval: a hold longer than the charge sets it.
  CycleShape long_hold;
  long_hold.hold_duration = 1500.0;
  cases.push_back({"HoldLongerThanTheCharge",
                   long_hold,
                   {"the voltage hold (1500.0 s) lasts longer than the charge (1000.0 s)"}});
  return cases;
}

TEST(PrepareWarning, NamesEachDifferenceFromTheModel) {
  for (const WarningCase& c : WarningCases()) {
    SCOPED_TRACE(c.name);
    // Without the step column too: the steps are then found from current and voltage alone.
    ExportLayout without_step = Tabbed();
    without_step.step_header = "";
    for (const ExportLayout& layout : {Tabbed(), without_step}) {
      ScratchDirectory dir;
      WriteFile("export.txt", ExportText(ShapedCycle(c.shape), layout));
      const auto run = RunProgram(PrepareProgram(), {"export.txt"});
      ASSERT_EQ(run.status, 0) << run.output;
      std::size_t warnings = 0;
      for (std::size_t at = run.output.find("warning: "); at != std::string::npos;
           at = run.output.find("warning: ", at + 1)) {
        ++warnings;
      }
      EXPECT_EQ(warnings, c.expected.size()) << run.output;
      for (const std::string& part : c.expected) {
        EXPECT_NE(run.output.find("warning: " + part), std::string::npos) << run.output;
      }
      EXPECT_TRUE(fs::exists("Voltage data.txt"));
    }
  }
}

// ---------------------------------------------------------------------------------------
// The working directory.

TEST(PrepareFiles, KeepsExistingInputsAndAddsTheBundledOnes) {
  ScratchDirectory dir;
  WriteFile("export.txt", ExportText(ShapedCycle({}), Tabbed()));
  fs::create_directory("run");
  const std::string own_guess = "12.0\n11.5\n1.40\n19.5\n0.2\n";
  WriteFile("run/guess.txt", own_guess);
  WriteFile("run/Voltage data.txt", "an older measurement");

  const auto run = RunProgram(PrepareProgram(), {"export.txt", "--dir", "run"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadFile("run/guess.txt"), own_guess);
  const fs::path bundled = fs::path(CELLFIT_SOURCE_DIR) / "examples" / "flowcell";
  EXPECT_EQ(ReadFile("run/bounds.txt"), ReadFile(bundled / "bounds.txt"));
  EXPECT_EQ(ReadFile("run/daeinput.txt"), ReadFile(bundled / "daeinput.txt"));
  EXPECT_NE(ReadFile("run/Voltage data.txt"), "an older measurement");
  // Nothing else: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("run")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Experimental conditions.txt", "Voltage data.txt",
                                             "bounds.txt", "daeinput.txt", "guess.txt"}));
}

TEST(PrepareFiles, NeverWritesOverTheExport) {
  ScratchDirectory dir;
  const std::string text = ExportText(ShapedCycle({}), Tabbed());
  WriteFile("Voltage data.txt", text);
  const auto run = RunProgram(PrepareProgram(), {"Voltage data.txt"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("is the export itself"), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile("Voltage data.txt"), text);
  EXPECT_FALSE(fs::exists("Experimental conditions.txt"));
}

TEST(PrepareFiles, DrawsThePictureWithGnuplotOrSaysWhyNot) {
  ScratchDirectory dir;
  WriteFile("export.txt", ExportText(ShapedCycle({}), Tabbed()));
  // No program on PATH: the picture is skipped, the input files are written all the same.
  const auto without =
      RunProgram(PrepareProgram(), {"export.txt", "--plot"}, {.environment = "PATH=/nonexistent"});
  ASSERT_EQ(without.status, 0) << without.output;
  EXPECT_NE(without.output.find("No picture: gnuplot is not installed"), std::string::npos)
      << without.output;
  EXPECT_TRUE(fs::exists("Prepared.gp"));
  EXPECT_FALSE(fs::exists("Prepared.png"));
  EXPECT_TRUE(fs::exists("Voltage data.txt"));

  const auto with = RunProgram(PrepareProgram(), {"export.txt", "--plot"});
  if (with.output.find("gnuplot is not installed") != std::string::npos) {
    GTEST_SKIP() << "gnuplot is not installed";
  }
  ASSERT_EQ(with.status, 0) << with.output;
  EXPECT_EQ(ReadFile("Prepared.png").substr(0, 4), "\x89PNG") << with.output;
  EXPECT_FALSE(fs::exists("Prepared.png.partial"));
}

}  // namespace
