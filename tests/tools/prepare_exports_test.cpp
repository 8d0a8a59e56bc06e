// cellfit-prepare on exports of a cycle whose every step is a closed form: the voltage is
// linear in time in the charge and the discharge, so linear interpolation reproduces it
// exactly and every record has a known value; the layouts, the bad exports and the
// experiments that differ from the model are tables over that cycle.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  const char* decided = nullptr;     // a decision the report names, where one is expected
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

// Steps 1..6 of the shaped cycle: rest, charge, hold, rest, discharge, rest.
const std::vector<std::string> kStateLetters = {"", "R", "C", "C", "R", "D", "R"};
const std::vector<std::string> kModeNumbers = {"", "3", "1", "2", "3", "1", "3"};

// Test time in seconds as "Test (Sec)", the current without sign in "Amps", its direction in
// a State column.
ExportLayout TestSecondsUnsignedAmpsWithState() {
  ExportLayout l;
  l.delimiter = ',';
  l.preamble = "Today's Date ,12/26/2024\nProcedure:,cc-cv.000\n";
  l.step_header = "Step";
  l.step_time_header = "Step (Sec)";
  l.time_header = "Test (Sec)";
  l.current_header = "Amps";
  l.current_scale = 1.0;
  l.voltage_header = "Volts";
  l.state_header = "State";
  l.state_letters = kStateLetters;
  return l;
}

// The same with the test time as days and h:mm:ss in "TestTime", and no step column.
ExportLayout DayClockTestTimeUnsignedAmpsWithState() {
  ExportLayout l = TestSecondsUnsignedAmpsWithState();
  l.delimiter = '\t';
  l.step_header = "";
  l.step_time_header = "StepTime";
  l.time_header = "TestTime";
  l.day_clock_times = true;
  return l;
}

// The per-step "Time" before the test's "Cumulative Time", unit words in the headers.
ExportLayout StepTimeBeforeCumulativeTime() {
  ExportLayout l;
  l.delimiter = ',';
  l.step_header = "Step";
  l.step_time_header = "Time (Seconds)";
  l.time_header = "Cumulative Time (Seconds)";
  l.current_header = "Current (A)";
  l.current_scale = 1.0;
  l.voltage_header = "Voltage (V)";
  return l;
}

ExportLayout StepTimeBeforeTotalTimeInClockWords() {
  ExportLayout l = StepTimeBeforeCumulativeTime();
  l.step_time_header = "Time";
  l.time_header = "Total Time (Hours in hh:mm:ss.xxx)";
  l.clock_times = true;
  return l;
}

// "~Time[s]", "U[V]", "I[A]", semicolons and decimal commas, no step column.
ExportLayout TildeAndBrackets() {
  ExportLayout l;
  l.delimiter = ';';
  l.decimal_comma = true;
  l.step_header = "";
  l.time_header = "~Time[s]";
  l.current_header = "I[A]";
  l.current_scale = 1.0;
  l.voltage_header = "U[V]";
  return l;
}

// A preamble of 120 lines that declares its length (the header is its last line), with a
// settings line that names a time, a current and a voltage, and a protocol written as JSON
// whose quote is not closed on its line; the steps' control in a mode column (1 constant
// current, 2 constant voltage, 3 rest).
ExportLayout DeclaredPreambleWithModeColumn() {
  ExportLayout l;
  l.preamble = "Text export\nNb header lines : 121\n\n";
  for (int i = 0; i < 110; ++i) l.preamble += "Parameter " + std::to_string(i) + "\t0\n";
  l.preamble += "time/s\tI/mA\tEwe/V\tsettings: limits of the channel\n";
  l.preamble += "{\"protocol\": \"CC to 1.7 V\t then \"CV\"\n";
  while (std::count(l.preamble.begin(), l.preamble.end(), '\n') < 120) l.preamble += "\n";
  l.step_header = "";
  l.time_header = "time/s";
  l.current_header = "<I>/mA";
  l.voltage_header = "Ewe/V";
  l.mode_header = "mode";
  l.mode_names = kModeNumbers;
  return l;
}

// A settings line that names a time, a current and a voltage, 150 lines of settings after it,
// then the header, without a declared length.
ExportLayout SettingsLineBeforeTheHeader() {
  ExportLayout l;
  l.preamble = "Channel settings\nTest_Time(s)\tCurrent(mA)\tVoltage(V)\tlimits\n";
  for (int i = 0; i < 150; ++i) l.preamble += "Limit " + std::to_string(i) + "\t1.7\n";
  return l;
}

// A quote in a comma-separated preamble that is not closed on its line.
ExportLayout CommaWithOpenQuoteInPreamble() {
  ExportLayout l = CommaClock();
  l.preamble = "Protocol,\"{\"\"steps\"\": [\"\"CC\"\", \"\"CV\n\n";
  return l;
}

// Dates and times as the test's time, month first, comma-separated.
ExportLayout UsDateTimes() {
  ExportLayout l;
  l.delimiter = ',';
  l.step_header = "";
  l.time_header = "Date Time";
  l.date_times = "us";
  return l;
}

ExportLayout DateTimesIn(const char* form) {
  ExportLayout l = UsDateTimes();
  l.date_times = form;
  return l;
}

// Day first, semicolons and decimal commas.
ExportLayout DottedDateTimesWithDecimalComma() {
  ExportLayout l = SemicolonDecimalComma();
  l.time_header = "Realtime";
  l.date_times = "dotted";
  return l;
}

// A test time without a unit in minutes (or hours), a date-time column beside it.
ExportLayout UnitlessTimeBesideDateTime(double time_scale) {
  ExportLayout l;
  l.delimiter = ',';
  l.time_header = "TestTime";
  l.time_scale = time_scale;
  l.date_time_header = "DateTime";
  return l;
}

// Millivolts under "Volts", as one maker writes them.
ExportLayout MillivoltsUnderVolts() {
  ExportLayout l = Tabbed();
  l.voltage_header = "Volts";
  l.voltage_scale = 1e-3;
  return l;
}

ExportLayout EveryLineQuoted() {
  ExportLayout l = CommaClock();
  l.every_line_quoted = true;
  return l;
}

ExportLayout ThreeLevels() {
  ExportLayout l;
  l.delimiter = ',';
  l.step_header = "";
  l.three_levels = true;
  return l;
}

// A status column that names each step's direction, beside a signed current.
ExportLayout StatusWithDirections() {
  ExportLayout l = Tabbed();
  l.mode_header = "Status";
  l.mode_names = {"", "Rest", "CC_Chg", "CV_Chg", "Rest", "CC_DChg", "Rest"};
  return l;
}

// A step column that says nothing: one label for every step.
ExportLayout OneLabelForEveryStep() {
  ExportLayout l = Tabbed();
  l.step_names = std::vector<std::string>(7, "1");
  return l;
}

const LayoutCase kLayouts[] = {
    {"UsDateTimes", UsDateTimes(), {}},
    {"DottedDateTimesWithDecimalComma", DottedDateTimesWithDecimalComma(), {}},
    // Day first: 20/11/2024 is no date month first; 01/11/2024 23:30 to 02/11/2024 is one,
    // but a month long.
    {"DayFirstDateTimes",
     DateTimesIn("day-first"),
     {},
     1.0,
     "the dates under 'Date Time' are read day first (20/11/2024): month first they go back or "
     "are no dates"},
    {"DayFirstDateTimesAcrossMidnight",
     DateTimesIn("day-first-midnight"),
     {},
     1.0,
     "the dates under 'Date Time' are read day first (20/11/2024): month first they leave a gap "
     "of 720.0"},
    {"MinutesWithoutUnitBesideDateTime",
     UnitlessTimeBesideDateTime(60.0),
     {},
     1.0,
     "the time under 'TestTime' advances 49.8333 from its first sample to its last, the "
     "date-time under 'DateTime' 2990 s (0.8306 h): read in min"},
    {"HoursWithoutUnitBesideDateTime", UnitlessTimeBesideDateTime(3600.0), {}, 1.0, "read in h"},
    {"SecondsWithoutUnitBesideDateTime", UnitlessTimeBesideDateTime(1.0), {}},
    {"MillivoltsUnderVolts",
     MillivoltsUnderVolts(),
     {},
     1.0,
     "the voltages under 'Volts' run from 800 to 1700 V, beyond any cell's: read as mV (0.8 to "
     "1.7 V)"},
    {"EveryLineOneQuotedField",
     EveryLineQuoted(),
     {},
     1.0,
     "every line is one quoted field: read without the quotes"},
    {"ThreeLevelsReadByTheRecordRows",
     ThreeLevels(),
     {},
     1.0,
     "read the record rows, indented as the header of line 3; left out 7 rows of other levels"},
    {"StepColumnLeftUnread", OneLabelForEveryStep(), {"--columns", "step=none"}},
    {"StatusWithDirectionsAndSignedCurrent", StatusWithDirections(), {}},
    {"StatusWithDirectionsAndChargeCountedNegative",
     StatusWithDirections(),
     {},
     -1.0,
     "the current under 'Current(mA)' is negative where the mode column 'Status' says charge and "
     "positive where it says discharge, throughout: the export counts the charge negative"},
    {"TestSecondsUnsignedAmpsWithState", TestSecondsUnsignedAmpsWithState(), {}},
    {"DayClockTestTimeUnsignedAmpsWithState", DayClockTestTimeUnsignedAmpsWithState(), {}},
    {"StepTimeBeforeCumulativeTime", StepTimeBeforeCumulativeTime(), {}, -1.0},
    {"StepTimeBeforeTotalTimeInClockWords", StepTimeBeforeTotalTimeInClockWords(), {}},
    {"TildeAndBrackets", TildeAndBrackets(), {}, -1.0},
    {"DeclaredPreambleWithModeColumn", DeclaredPreambleWithModeColumn(), {}},
    {"CommaWithOpenQuoteInPreamble", CommaWithOpenQuoteInPreamble(), {}},
    {"SettingsLineBeforeTheHeader", SettingsLineBeforeTheHeader(), {}},
    {"BracketedHeadersNamedAsWritten",
     TildeAndBrackets(),
     {"--columns", "time=~Time[s],current=I[A],voltage=U[V]"}},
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

// The records of the shaped cycle, prepared into the current directory, against the closed
// form.
void ExpectModelRecords(const CycleShape& shape) {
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
  if (c.decided != nullptr) {
    const std::size_t decision = run.output.find("decided: ");
    EXPECT_NE(run.output.find(c.decided, decision), std::string::npos) << run.output;
  } else {
    EXPECT_EQ(run.output.find("decided: "), std::string::npos) << run.output;
  }

  ExpectModelRecords(shape);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PrepareLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& instance) { return std::string(instance.param.name); });

// ---------------------------------------------------------------------------------------
// Segmentation: exports whose steps are easy to get wrong, each in a layout with a step
// column, one without, one with a mode column and one with a state column; every one gives
// the model cycle's records, and says what it skipped or left out.

// The samples of `cycles` shaped cycles one after the other, each 3100 s after the last.
std::vector<ExportSample> RepeatedCycles(int cycles) {
  std::vector<ExportSample> samples;
  for (int k = 0; k < cycles; ++k) {
    for (ExportSample sample : ShapedCycle({})) {
      sample.time += 3100.0 * k;
      samples.push_back(sample);
    }
  }
  return samples;
}

struct SegmentationCase {
  const char* name;
  std::vector<ExportSample> samples;
  std::vector<std::string> expected;  // parts of the output
  int cycles = 0;                     // with --all-cycles: the directories expected
};

std::vector<SegmentationCase> SegmentationCases() {
  std::vector<SegmentationCase> cases;
  // The charge and the hold under one step number, as cyclers log a CC-CV step.
  std::vector<ExportSample> one_step = ShapedCycle({});
  for (ExportSample& sample : one_step) {
    if (sample.step == 3) sample.label = 2;
  }
  cases.push_back({"ChargeAndHoldInOneStep", one_step, {"100.000     1100.000"}});
  // The rest after the hold relaxes from near the hold's voltage: a rest, not a hold.
  std::vector<ExportSample> relaxing = ShapedCycle({});
  for (ExportSample& sample : relaxing) {
    if (sample.step == 4) sample.voltage = 1.13 + 0.56 * std::exp(-(sample.time - 1600.0) / 30.0);
  }
  cases.push_back({"RelaxingRestBesideTheHold", relaxing, {"before_discharge 100 s (9 records)"}});
  // The charge's first sample logged at the switch, at a quarter of the step's current.
  std::vector<ExportSample> odd_first = ShapedCycle({});
  for (ExportSample& sample : odd_first) {
    if (sample.step == 2) {
      sample.current *= 0.26;
      break;
    }
  }
  cases.push_back({"OddFirstSampleOfTheCharge", odd_first, {"100.000     1100.000"}});
  // And its last sample logged at the switch, at a quarter of the step's current.
  std::vector<ExportSample> odd_last = ShapedCycle({});
  for (std::size_t i = 0; i + 1 < odd_last.size(); ++i) {
    if (odd_last[i].step == 2 && odd_last[i + 1].step == 3) odd_last[i].current *= 0.26;
  }
  cases.push_back({"OddLastSampleOfTheCharge", odd_last, {"100.000     1100.000"}});
  // A hold of a tenth of the charge's duration (11 samples against 101).
  CycleShape short_hold;
  short_hold.hold_duration = 100.0;
  cases.push_back({"ShortHold", ShapedCycle(short_hold), {"100.000     1100.000"}});
  // A hold of three samples (current 20 -> 2.45 -> 0.3 mA), as short as a cycler logs one.
  CycleShape three_sample_hold;
  three_sample_hold.hold_duration = 20.0;
  cases.push_back({"ThreeSampleHold", ShapedCycle(three_sample_hold), {"100.000     1100.000"}});
  // The discharge ramps to its current over its first 0.56 s, in 8 samples of 10 % to 90 %
  // of it, each on the closed-form voltage so that the records stay exact.
  std::vector<ExportSample> ramp;
  for (const ExportSample& sample : ShapedCycle({})) {
    const bool first_of_discharge = sample.step == 5 && (ramp.empty() || ramp.back().step != 5);
    if (!first_of_discharge) {
      ramp.push_back(sample);
      continue;
    }
    for (int k = 0; k < 8; ++k) {
      const double tau = 0.08 * k;
      ramp.push_back({5, sample.time + tau, sample.current * (0.1 + 0.8 * k / 7.0),
                      DischargeVoltage({}, tau)});
    }
  }
  cases.push_back({"RampAtTheStartOfTheDischarge",
                   ramp,
                   {"the discharge starts with a ramp of 8 samples", "0.56 s, -2.000 to -18.000 mA",
                    "left out of its level"}});
  // A cycle cut off before its discharge, then a complete one.
  std::vector<ExportSample> cut;
  for (const ExportSample& sample : ShapedCycle({})) {
    if (sample.step <= 3) cut.push_back(sample);
  }
  for (ExportSample sample : ShapedCycle({})) {
    sample.time += 2000.0;
    cut.push_back(sample);
  }
  cases.push_back({"IncompleteFirstCycleSkipped",
                   cut,
                   {"warning: skipped the incomplete cycle from lines ",
                    "(100 to 1100 s): no discharge of the opposite sign after its voltage hold",
                    "2100.000     3100.000"}});
  cases.push_back({"SeveralCyclesFirstPrepared",
                   RepeatedCycles(3),
                   {"warning: the export holds 3 complete cycles; prepared the first and left out "
                    "2 (--all-cycles DIR prepares each)"}});
  cases.push_back({"SeveralCyclesEachPrepared",
                   RepeatedCycles(3),
                   {"Prepared 3 cycles: out/cycle-001 out/cycle-002 out/cycle-003"},
                   3});
  return cases;
}

TEST(PrepareSegmentation, FindsTheModelCycleInEveryLayout) {
  ExportLayout without_step = Tabbed();
  without_step.step_header = "";
  const std::pair<const char*, ExportLayout> layouts[] = {
      {"step column", Tabbed()},
      {"no step column", without_step},
      {"mode column", DeclaredPreambleWithModeColumn()},
      {"state column", TestSecondsUnsignedAmpsWithState()}};
  for (const SegmentationCase& c : SegmentationCases()) {
    for (const auto& [layout_name, layout] : layouts) {
      SCOPED_TRACE(std::string(c.name) + ", " + layout_name);
      ScratchDirectory dir;
      WriteFile("export.txt", ExportText(c.samples, layout));
      std::vector<std::string> arguments = {"export.txt"};
      if (c.cycles > 0) arguments.insert(arguments.end(), {"--all-cycles", "out"});
      const auto run = RunProgram(PrepareProgram(), arguments);
      ASSERT_EQ(run.status, 0) << run.output;
      for (const std::string& part : c.expected) {
        EXPECT_NE(run.output.find(part), std::string::npos) << "missing: " << part << "\n"
                                                            << run.output;
      }
      if (c.cycles == 0) {
        ExpectModelRecords({});
        EXPECT_TRUE(fs::exists("Protocol.txt"));
      }
      for (int k = 1; k <= c.cycles; ++k) {
        const fs::path cycle = fs::path("out") / ("cycle-00" + std::to_string(k));
        ASSERT_TRUE(fs::exists(cycle / "Protocol.txt")) << cycle;
        fs::current_path(cycle);
        ExpectModelRecords({});
        fs::current_path(dir.path());
      }
    }
  }
}

// The protocol of the shaped cycle: its limits, and each rest with at most 50 records evenly
// in time, the last at the rest's end.
TEST(PrepareSegmentation, WritesTheProtocolAsMeasured) {
  ScratchDirectory dir;
  CycleShape shape;
  shape.charge_end_voltage = 1.65;
  shape.hold_end_current = 1e-3;
  shape.discharge_end_voltage = 0.9;
  std::vector<ExportSample> samples = ShapedCycle(shape);
  // A rest before the charge of 100 samples: 50 records, every 2 samples' time.
  std::vector<ExportSample> long_rest;
  for (int j = 0; j < 100; ++j) long_rest.push_back({1, 1.0 * j, 0.0, 1.4 + 1e-4 * j});
  for (ExportSample& sample : samples) {
    if (sample.step == 1) continue;
    long_rest.push_back(sample);
  }
  WriteFile("export.txt", ExportText(long_rest, Tabbed()));
  const auto run = RunProgram(PrepareProgram(), {"export.txt"});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string protocol = ReadFile("Protocol.txt");
  const char* expected[] = {
      "\ncharge_end_voltage 1.65 ", "\nhold_end_current 0.001 ", "\ndischarge_end_voltage 0.9 ",
      // From the first rest sample (0 s) to the charge (100 s); records at 2, 4, ..., 100 s, the
      // last beyond the rest's last sample (99 s) at its voltage.
      "\nrest before_charge 100 50\n2 1.4002\n4 1.4004\n", "\n98 1.4098\n100 1.4099\n",
      // From the hold's end (1600 s) to the discharge (1700 s), 9 samples at 1.6 V.
      "\nrest before_discharge 100 9\n", "\n100 1.6\nrest after_discharge",
      // From the discharge's end (2934.5 s) to the last sample (2990 s), 6 samples.
      "\nrest after_discharge 55.5 6\n9.25 1\n"};
  for (const char* part : expected) {
    EXPECT_NE(protocol.find(part), std::string::npos) << "missing: " << part << "\n" << protocol;
  }
}

// ---------------------------------------------------------------------------------------
// Bad exports: exit status 1, a message that names the file and says what is wrong, and
// nothing written.

struct BadExportCase {
  const char* name;
  std::string text;
  std::vector<std::string> expected;  // parts of the message
  std::vector<std::string> options = {};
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
  // A step column that labels two steps alike: the rest before the charge and the charge
  // (lines 2 to 112), or a charge at 20 mA that goes on at 5 mA from line 62.
  std::vector<ExportSample> rest_and_charge = ShapedCycle({});
  for (ExportSample& sample : rest_and_charge) {
    if (sample.step == 1) sample.label = 2;
  }
  std::vector<ExportSample> two_currents = ShapedCycle({});
  for (ExportSample& sample : two_currents) {
    if (sample.step == 2 && sample.time >= 600.0) sample.current = 0.005;
  }
  // The charge's current negative from line 62 on, where the status says charge throughout.
  std::vector<ExportSample> charge_of_both_signs = ShapedCycle({});
  for (ExportSample& sample : charge_of_both_signs) {
    if (sample.step == 2 && sample.time >= 600.0) sample.current = -sample.current;
  }
  std::vector<ExportSample> sign_change = ShapedCycle({});
  sign_change[40].current = -0.02;
  // Only a per-step time that the tool knows as a time.
  ExportLayout step_time = Tabbed();
  step_time.step_time_header = "Time (s)";
  step_time.time_header = "Elapsed";
  // The mode column says constant voltage, but the voltage falls.
  std::vector<ExportSample> not_holding = ShapedCycle({});
  for (ExportSample& sample : not_holding) {
    if (sample.step == 3) sample.voltage = 1.7 - 2e-4 * (sample.time - 1100.0);
  }
  // The mode column says rest, but the current flows.
  std::vector<ExportSample> flowing_rest = ShapedCycle({});
  for (ExportSample& sample : flowing_rest) {
    if (sample.step == 4) sample.current = 5e-3;
  }
  // A time in minutes under a header that says seconds, beside a date-time column.
  ExportLayout minutes_as_seconds = UnitlessTimeBesideDateTime(60.0);
  minutes_as_seconds.time_header = "Test Time (s)";
  // Microvolts under "Volts": no cell's voltage in mV either.
  ExportLayout microvolts = MillivoltsUnderVolts();
  microvolts.voltage_scale = 1e-6;
  // The charge runs on past the hold's voltage, to 1.75 V, and the hold holds 1.7 V.
  std::vector<ExportSample> overshoot = ShapedCycle({});
  for (ExportSample& sample : overshoot) {
    if (sample.step == 2) sample.voltage = 1.5 + 0.25 * (sample.time - kChargeStart) / 1000.0;
  }
  // An idle channel: 1 uA throughout.
  std::vector<ExportSample> idle = ShapedCycle({});
  for (ExportSample& sample : idle) sample.current = -1e-6;
  // Milliamperes under a header of amperes: 20 A.
  ExportLayout amperes = Tabbed();
  amperes.current_header = "Current(A)";
  std::vector<ExportSample> twenty_amperes = ShapedCycle({});
  for (ExportSample& sample : twenty_amperes) sample.current *= 1e3;
  amperes.current_scale = 1.0;
  // A cell charged to 4.2 V.
  CycleShape high_voltage;
  high_voltage.charge_end_voltage = 4.2;
  return {
      {"TwentyAmperes",
       ExportText(twenty_amperes, amperes),
       {"cellfit-prepare: the prepared cycle cannot be simulated at the guess (the bundled "
        "example's guess.txt, tolerances of the bundled example's daeinput.txt): its charge fails",
        "likely cause: the current 20 A is far beyond the model cell's 0.02 A (a current in mA "
        "read as A?); nothing written: check the export's units, or put a guess.txt whose cycle "
        "simulates into ."}},
      {"FourVoltCell",
       ExportText(ShapedCycle(high_voltage), Tabbed()),
       {"the prepared cycle cannot be simulated at the guess",
        "likely cause: the cycle's voltages, from 0.8 to 4.2 V, lie outside the model cell's 0.8 "
        "to 1.7 V"}},
      // Beyond a cell's 5 V, but not thousands: neither volts of a cell nor millivolts.
      {"SixVolts",
       ReplaceFirst(good, "\t1.5\n", "\t6.4\n"),
       {"the voltages under 'Voltage(V)' run from 0.8 to 6.4 V, beyond any cell's 5 V; name the "
        "voltage column"}},
      {"SecondsHeaderOverMinutes",
       ExportText(ShapedCycle({}), minutes_as_seconds),
       {"export.txt: the time under 'Test Time (s)' advances 49.8333", "'DateTime' 2990 s",
        "the time is in min, not in s as the header says", "--columns time=Test Time (s)[min]"}},
      {"MicrovoltsUnderVolts",
       ExportText(ShapedCycle({}), microvolts),
       {"export.txt: the voltages under 'Volts' run from 800000 to 1.7e+06 V, beyond any cell's 5 "
        "V; name the voltage column"}},
      {"MillivoltsNamedAsVolts",
       ExportText(ShapedCycle({}), MillivoltsUnderVolts()),
       {"they are a cell's in mV: --columns voltage=Volts[mV]"},
       {"--columns", "voltage=Volts[V]"}},
      {"StepColumnThatMergesSteps",
       ExportText(ShapedCycle({}), OneLabelForEveryStep()),
       {"export.txt, lines 2 to 303", "step '1' changes sign within the step"}},
      // The first and the last sample of a step are the switch's, left out of its levels.
      {"RestAndChargeUnderOneStepLabel",
       ExportText(rest_and_charge, Tabbed()),
       {"export.txt, lines 2 to 112",
        "step '2' holds two steps, a rest (9 samples, lines 3 to "
        "11) and then a constant current of +20.000 mA (100 samples, lines 12 to 111)",
        "--columns mode=HEADER", "--columns step=none"}},
      {"TwoCurrentsUnderOneStepLabel",
       ExportText(two_currents, Tabbed()),
       {"export.txt, lines 12 to 112",
        "step '2' holds two steps, a constant current of "
        "+20.000 mA (49 samples, lines 13 to 61) and then a constant current of +5.000 mA (50 "
        "samples, lines 62 to 111)"}},
      // The first and the last sample of the charge's and the hold's samples are the switch's,
      // not counted: 49 + 50 positive, 51 negative.
      {"SignThatDoesNotFollowTheStatus",
       ExportText(charge_of_both_signs, StatusWithDirections()),
       {"export.txt: the sign of the current under 'Current(mA)' does not follow the mode "
        "column 'Status': 99 samples it calls charge are positive (from line 13) and 51 negative "
        "(from line 62)",
        "--columns current=HEADER[UNIT],mode=HEADER"}},
      {"ChargeEndsAboveTheHold",
       ExportText(overshoot, Tabbed()),
       {"export.txt, lines 12 to 112", "the charge ends at 1.7500 V, above the hold's 1.7000 V",
        "the steps found: rest, lines 2 to 11 (0 to 90 s), step '1'; constant current +20.000 mA, "
        "voltage 1.500 to 1.750 V, lines 12 to 112 (100 to 1100 s), step '2'; voltage hold at "
        "1.700 V"}},
      {"IdleChannel",
       ExportText(idle, Tabbed()),
       {"export.txt: no complete charge / voltage hold / discharge cycle: no charge at constant "
        "current",
        "found: rest, lines 2 to 11 (0 to 90 s), step '1'; rest, lines 12 to 112"}},
      {"NoVoltageColumn",
       ReplaceFirst(good, "Voltage(V)", "Temperature(C)"),
       {"export.txt, line 1 (the header): no voltage column", "Ewe/V", "Volts", "--columns"}},
      {"NonNumericValue",
       ReplaceFirst(good, "\t1.5\n", "\tn/a\n"),
       {"export.txt, line 12: 'n/a' under the header 'Voltage(V)' is not a number"}},
      {"UnknownUnit",
       ReplaceFirst(good, "Current(mA)", "Current(kA)"),
       {"export.txt, line 1: unknown unit 'kA' in the current header 'Current(kA)'", "mA",
        "name the unit with --columns current=Current(kA)[UNIT]"}},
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
      {"UnitsRowUnderTheHeader",
       ReplaceFirst(good, "Voltage(V)\n", "Voltage(V)\n-\ts\tmA\tV\n"),
       {"export.txt, line 2: 's' under the header 'Test_Time(s)' is not a number"}},
      {"NoHeaderLine",
       "Zeit;Strom;Spannung\n0;0;1.4\n",
       {"export.txt, lines 1 to 2: no header line", "line 1 has 'Zeit', 'Strom', 'Spannung'",
        "--columns time=Zeit[s],current=Strom[A],voltage=Spannung[V]"}},
      {"PerStepTimeGoesBack",
       ExportText(ShapedCycle({}), step_time),
       {"export.txt, line 12: the time under 'Time (s)' goes back",
        "if it is the time of each step, name the test's time with --columns time=", "'Elapsed'"}},
      {"HoldThatDoesNotHoldItsVoltage",
       ExportText(not_holding, DeclaredPreambleWithModeColumn()),
       {"export.txt, lines 233 to 283", "the voltage hold does not hold its voltage: line 234"}},
      {"RestThatCarriesCurrent",
       ExportText(flowing_rest, DeclaredPreambleWithModeColumn()),
       {"export.txt, lines 284 to 292", "the rest carries current: line 285 has +5.000 mA"}},
      {"HeaderOnly", "Test_Time(s)\tCurrent(mA)\tVoltage(V)\n", {"export.txt, line 1: no data"}},
  };
}

TEST(PrepareBadExport, EndsWithStatusOneAndSaysWhatIsWrong) {
  for (const BadExportCase& c : BadExports()) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    WriteFile("export.txt", c.text);
    std::vector<std::string> arguments = {"export.txt"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto run = RunProgram(PrepareProgram(), arguments);
    EXPECT_EQ(run.status, 1) << run.output;
    for (const std::string& part : c.expected) {
      EXPECT_NE(run.output.find(part), std::string::npos) << "missing: " << part << "\n"
                                                          << run.output;
    }
    // Only the export is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// The end of a file cut short, or still being written: left out and said so, the rest read.
TEST(PrepareCutShort, LeavesOutTheEndThatCannotBeRead) {
  const std::string whole = ExportText(ShapedCycle({}), Tabbed());
  ExportLayout with_date_time = Tabbed();
  with_date_time.date_time_header = "Realtime";
  const std::string dated = ExportText(ShapedCycle({}), with_date_time);
  const struct {
    const char* name;
    std::string text;
    const char* expected;
  } cases[] = {
      // The last line cut after its current: no voltage, no line end.
      {"LastLineWithoutItsVoltage", whole.substr(0, whole.rfind('\t')),
       "decided: left out the last line, which cannot be read (a file cut short?): export.txt, "
       "line 303: no value under 'Voltage(V)'"},
      // Two lines at the end that a writer left unfinished.
      {"TwoUnfinishedLines", whole + "7\t3000\t0\n7\t30",
       "decided: left out the last 2 lines, which cannot be read"},
      // All that is read is there, but a column after it is cut: the voltage may be cut too.
      {"LastLineCutBeforeItsLastColumn", dated.substr(0, dated.rfind('\t')),
       "decided: left out line 303, the last: the file ends within it (4 fields where the line "
       "before has 5, and no line end)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    WriteFile("export.txt", c.text);
    const auto run = RunProgram(PrepareProgram(), {"export.txt"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
    ExpectModelRecords({});
  }
  // A line that cannot be read before the end is a broken export, not one cut short.
  ScratchDirectory dir;
  WriteFile("export.txt", ReplaceFirst(whole, "4\t1610\t0\t1.6\n", "4\t1610\t0\n"));
  const auto run = RunProgram(PrepareProgram(), {"export.txt"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("export.txt, line 164: no value under 'Voltage(V)'"), std::string::npos)
      << run.output;
}

// A first column of row numbers without a header, as a data frame writes its index: its header
// begins with an empty field like the record rows of an export of several levels, but no
// header of a level above stands before it, and its rows are read as they are.
TEST(PrepareLayoutText, AnIndexColumnWithoutAHeaderIsNoLevel) {
  ScratchDirectory dir;
  const std::string text = ExportText(ShapedCycle({}), Tabbed());
  std::string indexed;
  int row = -1;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = text.find('\n', begin);
    indexed += (row < 0 ? std::string() : std::to_string(row)) + "\t" +
               text.substr(begin, end - begin + 1);
    ++row;
    begin = end + 1;
  }
  WriteFile("export.txt", indexed);
  const auto run = RunProgram(PrepareProgram(), {"export.txt"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("decided: "), std::string::npos) << run.output;
  ExpectModelRecords({});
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

// Exports that cannot be read as one: refused at once, with exit status 1 and a message
// naming the file, and an earlier preparation in the directory left exactly as it was.
TEST(PrepareBadExport, RefusesWhatIsNotAnExportWithoutChangingTheDirectory) {
  ScratchDirectory dir;
  WriteFile("good.txt", ExportText(ShapedCycle({}), Tabbed()));
  ASSERT_EQ(RunProgram(PrepareProgram(), {"good.txt", "--dir", "run"}).status, 0);
  const auto snapshot = [] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator("run")) {
      files.emplace_back(entry.path().string(),
                         entry.is_regular_file() ? ReadFile(entry.path()) : "(directory)");
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = snapshot();

  CycleShape other;
  other.discharge_end_voltage = 0.9;
  WriteFile("other.txt", ExportText(ShapedCycle(other), Tabbed()));
  fs::create_symlink("/dev/zero", "zero.txt");
  ASSERT_EQ(::mkfifo("fifo.txt", 0600), 0);
  // A file of 100 MB without a line end, and one beyond the size limit: sparse, so cheap.
  WriteFile("one-line.txt", "");
  fs::resize_file("one-line.txt", 100'000'000);
  WriteFile("huge.txt", "");
  fs::resize_file("huge.txt", (std::uintmax_t{1} << 30) + 1);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* expected;
  } cases[] = {
      {"LinkToDevZero", {"zero.txt", "--dir", "run"}, "zero.txt: it is a device"},
      {"Fifo", {"fifo.txt", "--dir", "run"}, "fifo.txt: it is a FIFO"},
      {"OneLineOf100MB",
       {"one-line.txt", "--dir", "run"},
       "one-line.txt, line 1: longer than 1 MiB"},
      {"LargerThanTheLimit", {"huge.txt", "--dir", "run"}, "huge.txt is larger than 1 GiB"},
      // Another cycle than the one prepared, so that a rewritten "Voltage data.txt" shows.
      {"DirectoryUnderAName", {"other.txt", "--dir", "run"}, "Experimental conditions.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second file of the set cannot be written: a directory stands under its name.
    const bool blocked = std::string(c.name) == "DirectoryUnderAName";
    if (blocked) {
      fs::rename("run/Experimental conditions.txt", "conditions.keep");
      fs::create_directory("run/Experimental conditions.txt");
    }
    const auto run = RunProgram(PrepareProgram(), c.arguments);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("terminate"), std::string::npos) << run.output;
    if (blocked) {
      fs::remove("run/Experimental conditions.txt");
      fs::rename("conditions.keep", "run/Experimental conditions.txt");
    }
    EXPECT_EQ(snapshot(), before);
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
  EXPECT_EQ(names, (std::vector<std::string>{"Experimental conditions.txt", "Protocol.txt",
                                             "Voltage data.txt", "bounds.txt", "daeinput.txt",
                                             "guess.txt"}));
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
