// From a simulated measurement back to its parameters: a cycle simulated at known parameters
// on a fine time grid, written as two instruments' exports with rests and noise, prepared by
// cellfit-prepare and fitted by cellfit. The prepared records must be the simulated voltage
// at the model's output times within the noise, and the fit must recover the formal
// potential, the parameter the voltages depend on most.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"
#include "export_writer.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::cellmodel::kStateSize;
using cellfit::testing::ExportLayout;
using cellfit::testing::ExportSample;
using cellfit::testing::ExportText;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

// The fit's arguments: least squares from the guess and a few spread starts, on two threads
// (the recovery of the formal potential does not need the full set of starts).
const std::vector<std::string> kFitArguments = {"--least-squares", "--starts", "4", "--jobs", "2"};

// Not the bundled example's parameters, at another current: x1, x2, x4 the negative logarithms
// of the rate constants and the diffusion coefficient, x3 the formal potential (V), x5 the
// resistance (ohm).
constexpr double kTruth[5] = {12.0, 11.0, 1.32, 19.6, 0.4};
constexpr double kCurrent = 0.025;     // A
constexpr double kNoise = 0.5e-3;      // V, the bound of the uniform noise on every voltage
constexpr double kFineInterval = 1.0;  // s, the export's logging interval
constexpr int kFineOutputs = 5000;     // more than any step needs at 1 s (about 3600)

constexpr const char* kDaeInput = "6\n1\n1.0e-8\n1.0e-10\n";

struct StepOutputs {
  std::vector<double> t, y7;
};

struct Cycle {
  StepOutputs steps[3];
};

void record_output(void* context, int step, int k, double t, const double* y, int /*idid*/) {
  if (k == 0) return;  // the initial guess, not an output
  StepOutputs& s = static_cast<Cycle*>(context)->steps[step - 1];
  s.t.push_back(t);
  s.y7.push_back(y[kStateSize - 1]);
}

// Simulates the cycle at the truth with the input files of the current directory.
Cycle SimulateHere(int ndata) {
  Cycle cycle;
  std::vector<double> outputs(3 * static_cast<std::size_t>(kStateSize) *
                              static_cast<std::size_t>(ndata));
  int idid = 0;
  double* step1 = outputs.data();
  cellfit::cellmodel::simulate_cycle(5, kTruth, idid, step1, step1 + kStateSize * ndata,
                                     step1 + 2 * kStateSize * ndata, ndata,
                                     {record_output, &cycle});
  return cycle;
}

// The fine simulation, once for every test.
const Cycle& FineCycle() {
  static const Cycle cycle = [] {
    ScratchDirectory dir;
    WriteFile("daeinput.txt", kDaeInput);
    WriteFile("Experimental conditions.txt",
              std::to_string(kCurrent) + "\n" + std::to_string(kFineInterval) + "\n" +
                  std::to_string(kFineInterval) + "\n" + std::to_string(kFineOutputs) + "\n");
    return SimulateHere(kFineOutputs);
  }();
  return cycle;
}

// y7 at the step's start, extrapolated from its first two outputs (the simulation reports
// the start only with the integrator's initial guess).
double AtStart(const StepOutputs& s) {
  return 2.0 * s.y7[0] - s.y7[1];
}

// Deterministic noise, uniform in [-kNoise, kNoise].
class Noise {
 public:
  explicit Noise(std::uint64_t seed = 20240318) : state_(seed) {}
  double next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const double unit = static_cast<double>(state_ >> 11) / 9007199254740992.0;  // [0, 1)
    return kNoise * (2.0 * unit - 1.0);
  }

 private:
  std::uint64_t state_;
};

// The export of the fine cycle as an instrument logs it: a rest of 600 s before the charge,
// one of 300 s between hold and discharge and after the discharge, a sample at each step's
// start, the noise on every voltage.
// `current_noise` is the relative bound of uniform noise on every current.
std::vector<ExportSample> ExportedCycle(const Cycle& cycle, double current_noise) {
  std::vector<ExportSample> samples;
  Noise noise;
  Noise relative(7);
  const auto add = [&](int step, double t, double current, double voltage) {
    const double jitter = 1.0 + current_noise * relative.next() / kNoise;
    samples.push_back({step, t, current * jitter, voltage + noise.next()});
  };
  const StepOutputs& charge = cycle.steps[0];
  const StepOutputs& hold = cycle.steps[1];
  const StepOutputs& discharge = cycle.steps[2];

  const double charge_start = 600.0;
  for (double t = 0.0; t < charge_start; t += kFineInterval) add(1, t, 0.0, 1.40);
  add(2, charge_start, kCurrent, AtStart(charge));
  for (std::size_t k = 0; k < charge.t.size(); ++k) {
    add(2, charge_start + charge.t[k], kCurrent, charge.y7[k]);
  }
  const double hold_start = charge_start + charge.t.back();
  add(3, hold_start, AtStart(hold), cellfit::cellmodel::kHoldVoltage);
  for (std::size_t k = 0; k < hold.t.size(); ++k) {
    add(3, hold_start + hold.t[k], hold.y7[k], cellfit::cellmodel::kHoldVoltage);
  }
  const double rest_start = hold_start + hold.t.back();
  for (double t = kFineInterval; t < 300.0; t += kFineInterval) add(4, rest_start + t, 0.0, 1.55);
  const double discharge_start = rest_start + 300.0;
  add(5, discharge_start, -kCurrent, AtStart(discharge));
  for (std::size_t k = 0; k < discharge.t.size(); ++k) {
    add(5, discharge_start + discharge.t[k], -kCurrent, discharge.y7[k]);
  }
  const double end = discharge_start + discharge.t.back();
  for (double t = kFineInterval; t < 300.0; t += kFineInterval) add(6, end + t, 0.0, 1.05);
  return samples;
}

// The largest |V''| h^2 / 8 and |V'| of the fine charge and discharge: the most that linear
// interpolation between samples h apart departs from the curve, and its slope.
struct Smoothness {
  double interpolation = 0.0;  // V
  double slope = 0.0;          // V/s
};

Smoothness SmoothnessOf(const Cycle& cycle) {
  Smoothness s;
  for (const StepOutputs* step : {&cycle.steps[0], &cycle.steps[2]}) {
    for (std::size_t k = 1; k + 1 < step->y7.size(); ++k) {
      const double second = step->y7[k + 1] - 2.0 * step->y7[k] + step->y7[k - 1];
      s.interpolation = std::max(s.interpolation, std::fabs(second) / 8.0);
      s.slope = std::max(s.slope, std::fabs(step->y7[k + 1] - step->y7[k]) / kFineInterval);
    }
  }
  return s;
}

double ValueAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

struct RoundTripCase {
  const char* name;
  ExportLayout layout;
  double time_resolution;      // s, of the written times
  double current_noise = 0.0;  // relative bound of the uniform noise on the current
};

ExportLayout TabWithStepsInMilliamperes() {
  ExportLayout l;
  l.preamble = "Cycler export\nChannel\t3\nCell\tround trip\n\n";
  return l;
}

ExportLayout CommaWithClockTimes() {
  ExportLayout l;
  l.delimiter = ',';
  l.crlf = true;
  l.preamble = "Instrument,cycler\nStarted,2024-03-18 09:12:05\n";
  l.step_header = "";
  l.time_header = "Time";
  l.clock_times = true;
  l.current_header = "Current (A)";
  l.current_scale = 1.0;
  l.voltage_header = "Voltage (V)";
  return l;
}

const RoundTripCase kCases[] = {
    // Ten significant digits of seconds below 10^4 s: 1e-6 s.
    {"TabSeparatedWithStepColumnInMilliamperes", TabWithStepsInMilliamperes(), 1e-6},
    {"CommaSeparatedWithClockTimesAndNoStepColumn", CommaWithClockTimes(), 1e-3},
    // The current's noise (sigma 0.1 %, a bound of 0.17 %) as a cycler's current reads: the
    // switch from the charge to the hold is found all the same.
    {"CommaSeparatedWithoutStepColumnAndNoisyCurrent", CommaWithClockTimes(), 1e-3, 1.7e-3},
};

void PrintTo(const RoundTripCase& c, std::ostream* out) {
  *out << c.name;
}

class PrepareRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PrepareRoundTrip, RecordsFollowTheSimulationAndTheFitRecoversTheFormalPotential) {
  const RoundTripCase& c = GetParam();
  const Cycle& fine = FineCycle();
  ScratchDirectory dir;
  WriteFile("export.txt", ExportText(ExportedCycle(fine, c.current_noise), c.layout));
  fs::create_directory("run");

  const auto prepared = RunProgram(CELLFIT_PREPARE_PROGRAM, {"export.txt", "--dir", "run"});
  ASSERT_EQ(prepared.status, 0) << prepared.output;
  EXPECT_EQ(prepared.output.find("warning"), std::string::npos) << prepared.output;

  fs::current_path("run");
  std::int32_t records = 0;
  std::vector<double> charge, discharge;
  {
    auto reader = cellfit::textio::FreeFormatReader::open("Voltage data.txt",
                                                          cellfit::textio::unit::voltage_data);
    reader.read({&records});
    ASSERT_EQ(records, 200);
    charge.resize(200);
    discharge.resize(200);
    for (std::size_t i = 0; i < 200; ++i) reader.read({&charge[i], &discharge[i]});
  }
  // The truth at the prepared output times: each record against the simulated output it is
  // compared with in the fit (the step's last voltage beyond the step's end).
  const Cycle coarse = SimulateHere(records);
  // The noise bound (an interpolation between two noisy samples stays within it), what linear
  // interpolation misses of the curve, what the written times' rounding shifts, and 1e-6 V for
  // two simulations at tolerances 1e-8 / 1e-10 reporting the same curve.
  const Smoothness smooth = SmoothnessOf(fine);
  const double tolerance =
      kNoise + smooth.interpolation + smooth.slope * c.time_resolution / 2.0 + 1e-6;
  double largest = 0.0;
  for (std::size_t i = 0; i < 200; ++i) {
    const StepOutputs& sim_charge = coarse.steps[0];
    const StepOutputs& sim_discharge = coarse.steps[2];
    const double expected_charge = sim_charge.y7[std::min(i, sim_charge.y7.size() - 1)];
    const double expected_discharge = sim_discharge.y7[std::min(i, sim_discharge.y7.size() - 1)];
    largest = std::max({largest, std::fabs(charge[i] - expected_charge),
                        std::fabs(discharge[i] - expected_discharge)});
    EXPECT_NEAR(charge[i], expected_charge, tolerance) << "charge record " << i + 1;
    EXPECT_NEAR(discharge[i], expected_discharge, tolerance) << "discharge record " << i + 1;
  }
  RecordProperty("largest_record_error_mV", std::to_string(largest * 1e3));
  RecordProperty("record_tolerance_mV", std::to_string(tolerance * 1e3));

  // The export's rests hold made-up voltages, not simulated ones: the fit is of the model's
  // own cycle, without the protocol as measured.
  ASSERT_TRUE(fs::remove("Protocol.txt"));
  const auto fit = RunProgram(CELLFIT_PROGRAM, kFitArguments);
  ASSERT_EQ(fit.status, 0) << fit.output;
  const double formal_potential =
      ValueAfter(ReadFile("Estimated parameters.csv"), "Formal potential:");
  RecordProperty("formal_potential_error_mV", std::to_string((formal_potential - kTruth[2]) * 1e3));
  // The voltages move 13 mV per 1 % of the formal potential; 0.5 mV of noise averaged over
  // 400 records and the optimizer's stopping test leave it well within 0.5 mV.
  EXPECT_NEAR(formal_potential, kTruth[2], 0.5e-3);
}

INSTANTIATE_TEST_SUITE_P(Exports, PrepareRoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
