// The limits of Protocol.txt, from the switch: a cycle logged every 2 s without a step column,
// whose hold and discharge switch between two samples (the switch logged as the next step's
// first sample, off the interval), the discharge ending steeply. Each limit is carried from
// the step's last samples to the switch; a setting given by the user, stated in the preamble
// or edited into Protocol.txt wins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "export_writer.hpp"
#include "test_support.hpp"

namespace {

using cellfit::testing::ExportLayout;
using cellfit::testing::ExportSample;
using cellfit::testing::ExportText;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

constexpr double kInterval = 2.0;      // s
constexpr double kCurrent = 0.02;      // A
constexpr double kHoldEnd = 1.0e-3;    // A
constexpr double kDischargeEnd = 1.0;  // V
constexpr double kHoldDecay = 100.0;   // s: the hold's current falls as exp(-t / 100 s)
constexpr double kChargeEnd = 1100.0;  // s, on a sample
constexpr double kRest = 300.0;        // s, before and after the discharge
// The discharge's voltage in the form of a cell whose reactant runs out at constant current:
// a Nernst term ln((tau_e - tau) / (tau + tau_0)) with 2 RT/F, so that the last 2 s before
// the limit fall by about 10 mV; it switches 1.2 s after its sample at 1994 s.
constexpr double kE = 1.30, kSlope = 0.0514, kEmpty = 2001.2, kOffset = 50.0;

double DischargeVoltage(double tau) {
  return kE + kSlope * std::log((kEmpty - tau) / (tau + kOffset));
}

// tau at which the discharge reaches kDischargeEnd: (tau_e - tau) = k (tau + tau_0).
double DischargeSwitch() {
  const double k = std::exp((kDischargeEnd - kE) / kSlope);
  return (kEmpty - k * kOffset) / (1.0 + k);
}

// Noise of +-0.1 mV and +-0.05 % of the current, a fixed sequence.
struct Noise {
  unsigned long long state = 20240613;
  double next() {
    state = (6364136223846793005ULL * state + 1442695040888963407ULL);
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;  // [-0.5, 0.5)
  }
};

struct Fixture {
  std::vector<ExportSample> samples;
  double last_hold_current = 0.0;
  double last_discharge_voltage = 0.0;
};

// A step's samples every kInterval from `start`, up to `end`; with `switch_sample` one more at
// `end` itself when it lies between two.
template <typename Sample>
void Sampled(double start, double end, bool end_sample, Sample sample) {
  double t = start;
  for (; t < end - 1e-9; t += kInterval) sample(t);
  if (end_sample) sample(end);
}

Fixture MakeFixture() {
  Fixture f;
  Noise noise;
  const auto add = [&](double t, double current, double voltage) {
    f.samples.push_back(
        {0, t, current * (1.0 + 1e-3 * noise.next()), voltage + 2e-4 * noise.next()});
  };
  Sampled(0.0, 100.0, false, [&](double t) { add(t, 0.0, 1.45); });
  Sampled(100.0, kChargeEnd, true,
          [&](double t) { add(t, kCurrent, 1.5 + 0.2 * (t - 100.0) / 1000.0); });
  // The hold switches at 1100 + 100 ln 20 = 1399.57 s, between the samples at 1398 and 1400.
  const double hold_switch = kChargeEnd + kHoldDecay * std::log(kCurrent / kHoldEnd);
  Sampled(kChargeEnd + kInterval, hold_switch, false, [&](double t) {
    f.last_hold_current = kCurrent * std::exp(-(t - kChargeEnd) / kHoldDecay);
    add(t, f.last_hold_current, 1.7);
  });
  // The rest's first sample is the switch, logged when the cycler switched.
  Sampled(hold_switch, hold_switch + kRest, false,
          [&](double t) { add(t, 0.0, 1.62 - 1e-4 * (t - hold_switch)); });
  const double discharge_start = hold_switch + kRest;
  const double discharge_switch = discharge_start + DischargeSwitch();
  Sampled(discharge_start, discharge_switch, false, [&](double t) {
    f.last_discharge_voltage = DischargeVoltage(t - discharge_start);
    add(t, -kCurrent, f.last_discharge_voltage);
  });
  Sampled(discharge_switch, discharge_switch + kRest, true,
          [&](double t) { add(t, 0.0, 1.1 + 1e-4 * (t - discharge_switch)); });
  return f;
}

ExportLayout NoStepColumn(const std::string& preamble = "") {
  ExportLayout layout;
  layout.step_header = "";
  layout.preamble = preamble;
  return layout;
}

std::string Prepare(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"export.txt"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const auto run = RunProgram(CELLFIT_PREPARE_PROGRAM, all);
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

// The value of `key` in Protocol.txt.
double Written(const std::string& key) {
  const std::string text = ReadFile("Protocol.txt");
  const std::size_t at = text.find("\n" + key + " ");
  if (at == std::string::npos) return NAN;
  return std::stod(text.substr(at + key.size() + 2));
}

TEST(PrepareLimits, EachLimitIsCarriedToItsSwitch) {
  ScratchDirectory dir;
  const Fixture f = MakeFixture();
  // What taking the last sample before the switch gives is far off.
  ASSERT_GT(f.last_discharge_voltage - kDischargeEnd, 8e-3);
  ASSERT_GT(f.last_hold_current / kHoldEnd - 1.0, 4e-3);
  WriteFile("export.txt", ExportText(f.samples, NoStepColumn()));

  Prepare({"--no-snap"});
  // The steep end is carried 0.9 s, half an interval, to the switch by the logarithmic fit:
  // within 1 mV of the limit (a tenth of the last sample's error; the noise is 0.06 mV rms).
  EXPECT_NEAR(Written("discharge_end_voltage"), kDischargeEnd, 1e-3);
  // ln |I| is quadratic at most over the hold's last samples: 0.1 % of the end current, twice
  // the current's noise, against the last sample's 0.5 %.
  EXPECT_NEAR(Written("hold_end_current"), kHoldEnd, 1e-6);
  // The charge ends on a sample and the hold holds 1.7 V: the two agree within their noise.
  EXPECT_NEAR(Written("charge_end_voltage"), 1.7, 1e-4);
  // The rest before the discharge begins at the hold's switch, not at its last sample.
  EXPECT_NE(ReadFile("Protocol.txt").find("\nrest before_discharge 300 "), std::string::npos);

  // Snapped to the round settings, which say so in the file and on the console.
  const std::string output = Prepare({});
  EXPECT_EQ(Written("discharge_end_voltage"), 1.0);
  EXPECT_EQ(Written("hold_end_current"), 0.001);
  EXPECT_EQ(Written("charge_end_voltage"), 1.7);
  EXPECT_NE(output.find("snapped to the round setting 1 V, within 2 uncertainties"),
            std::string::npos)
      << output;
  EXPECT_NE(ReadFile("Protocol.txt").find("a + b ln(tau - t) + c t"), std::string::npos);
}

TEST(PrepareLimits, ASettingKnownFromOutsideWins) {
  ScratchDirectory dir;
  const Fixture f = MakeFixture();
  const std::string preamble =
      "Channel;3\nDischarge cut-off voltage: 0.98 V\nCV end current = 1.5 mA\n\n";
  WriteFile("export.txt", ExportText(f.samples, NoStepColumn(preamble)));

  // The preamble's settings win over the samples.
  Prepare({});
  EXPECT_EQ(Written("discharge_end_voltage"), 0.98);
  EXPECT_EQ(Written("hold_end_current"), 0.0015);
  EXPECT_EQ(Written("charge_end_voltage"), 1.7);

  // The user's win over the preamble's.
  const std::string output = Prepare({"--limits", "discharge=995mV,hold=0.001A"});
  EXPECT_EQ(Written("discharge_end_voltage"), 0.995);
  EXPECT_EQ(Written("hold_end_current"), 0.001);
  EXPECT_NE(output.find("set by --limits"), std::string::npos) << output;

  // A value edited in Protocol.txt stays when the export is prepared again; the values
  // cellfit-prepare wrote itself are written anew.
  std::string text = ReadFile("Protocol.txt");
  const std::string line = "\ndischarge_end_voltage 0.995 ";
  text.replace(text.find(line), line.size(), "\ndischarge_end_voltage 0.97 ");
  WriteFile("Protocol.txt", text);
  Prepare({});
  EXPECT_EQ(Written("discharge_end_voltage"), 0.97);
  EXPECT_EQ(Written("hold_end_current"), 0.0015);
  EXPECT_NE(ReadFile("Protocol.txt").find("set by Protocol.txt, edited"), std::string::npos);
}

TEST(PrepareLimits, RefusesLimitsItCannotRead) {
  ScratchDirectory dir;
  WriteFile("export.txt", ExportText(MakeFixture().samples, NoStepColumn()));
  for (const char* limits : {"hold=abc", "discharge=-1V", "stop=1V", "charge=1.7 A"}) {
    SCOPED_TRACE(limits);
    const auto run = RunProgram(CELLFIT_PREPARE_PROGRAM, {"export.txt", "--limits", limits});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("--limits: '"), std::string::npos) << run.output;
  }
}

}  // namespace
