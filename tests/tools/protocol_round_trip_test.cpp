// The cycle as measured, from a simulated measurement back to its parameters: a cycle whose
// hold ends at 1 mA (not the model's 0.3 mA) with a 30 min rest between hold and discharge,
// simulated at known parameters with the model's own rests, exported without a step column
// with current and voltage noise, prepared by cellfit-prepare (which writes "Protocol.txt")
// and fitted by least squares.
// With the protocol every parameter must come back (E0 within 0.5 mV, the others within two
// standard errors); without it the fit is off by many standard errors while its residuals
// look like noise, which is why the protocol matters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/cellmodel/protocol_cycle.hpp"
#include "export_writer.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cm = cellfit::cellmodel;
using cellfit::testing::ExportLayout;
using cellfit::testing::ExportSample;
using cellfit::testing::ExportText;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

constexpr double kTruth[5] = {11.2, 12.3, 1.34, 19.7, 0.35};
constexpr double kCurrent = 0.02;         // A
constexpr double kHoldEnd = 1.0e-3;       // A
constexpr double kRest = 1800.0;          // s, between the hold and the discharge
constexpr double kVoltageNoise = 0.3e-3;  // V, standard deviation
constexpr double kCurrentNoise = 1.0e-3;  // relative, standard deviation
constexpr double kFineInterval = 1.0;     // s, the export's logging interval
constexpr int kFineOutputs = 5000;        // more than any step needs at 1 s

struct Trace {
  std::vector<double> t, y7;
};

// The fine cycle at the truth: the three steps' outputs and the rest's, every second.
struct FineCycle {
  Trace steps[3];
  Trace rest;
};

cm::Protocol TrueProtocol(bool with_records) {
  cm::Protocol protocol;
  protocol.hold_end_current = kHoldEnd;
  protocol.before_discharge.duration = kRest;
  const double interval = with_records ? kFineInterval : kRest;
  for (double t = interval; t <= kRest; t += interval) {
    protocol.before_discharge.times.push_back(t);
    protocol.before_discharge.voltages.push_back(1.0);  // not read by the simulation
  }
  return protocol;
}

void Observe(void* context, int step, int k, double t, const double* y, int /*idid*/) {
  if (k == 0) return;  // the initial guess, not an output
  auto& cycle = *static_cast<FineCycle*>(context);
  Trace& trace = step <= 3 ? cycle.steps[step - 1] : cycle.rest;
  trace.t.push_back(t);
  trace.y7.push_back(y[cm::kStateSize - 1]);
}

const FineCycle& Fine() {
  static const FineCycle cycle = [] {
    FineCycle c;
    const cm::Protocol protocol = TrueProtocol(true);
    const auto columns = static_cast<std::size_t>(cm::kStateSize * kFineOutputs);
    std::vector<double> a(columns), b(columns), d(columns);
    std::vector<double> rest(static_cast<std::size_t>(cm::kStateSize) *
                             protocol.before_discharge.times.size());
    cm::ProtocolWorkspace workspace;
    const cm::ProtocolOutcome outcome = cm::simulate_protocol_cycle(
        {6, 1, 1.0e-8, 1.0e-10}, {kCurrent, kFineInterval, kFineInterval, kFineOutputs}, protocol,
        workspace, 5, kTruth, {a.data(), b.data(), d.data(), rest.data(), nullptr}, kFineOutputs,
        {Observe, &c});
    EXPECT_EQ(outcome.failed_step, 0);
    return c;
  }();
  return cycle;
}

// Deterministic Gaussian noise (Box-Muller on a linear congruential generator). Over 16 seeds
// 79 of the 80 errors of the fit with the protocol lie within two standard errors (the worst
// at 2.6) and E0 within 0.033 mV; this seed's errors are within one.
class Noise {
 public:
  double gaussian() {
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  double uniform() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;  // [0, 1)
  }
  std::uint64_t state_ = 2;
};

// y7 at a step's start, extrapolated from its first two outputs.
double AtStart(const Trace& s) {
  return 2.0 * s.y7[0] - s.y7[1];
}

// The export as the cycler logs it, every second, with noise on every current and voltage.
struct Measurement {
  std::vector<ExportSample> samples;
};

Measurement Measure(const FineCycle& cycle) {
  Measurement m;
  Noise noise;
  const auto add = [&](int step, double t, double current, double voltage) {
    m.samples.push_back({step, t, current * (1.0 + kCurrentNoise * noise.gaussian()),
                         voltage + kVoltageNoise * noise.gaussian()});
  };
  const Trace& charge = cycle.steps[0];
  const Trace& hold = cycle.steps[1];
  const Trace& discharge = cycle.steps[2];
  const double charge_start = 300.0;
  for (double t = 0.0; t < charge_start; t += kFineInterval) add(1, t, 0.0, 0.917);
  add(2, charge_start, kCurrent, AtStart(charge));
  for (std::size_t k = 0; k < charge.t.size(); ++k) {
    add(2, charge_start + charge.t[k], kCurrent, charge.y7[k]);
  }
  const double hold_start = charge_start + charge.t.back();
  add(3, hold_start, AtStart(hold), cm::kHoldVoltage);
  for (std::size_t k = 0; k < hold.t.size(); ++k) {
    add(3, hold_start + hold.t[k], hold.y7[k], cm::kHoldVoltage);
  }
  const double rest_start = hold_start + hold.t.back();
  for (std::size_t k = 0; k < cycle.rest.t.size(); ++k) {
    add(4, rest_start + cycle.rest.t[k], 0.0, cycle.rest.y7[k]);
  }
  const double discharge_start = rest_start + kRest;
  add(5, discharge_start, -kCurrent, AtStart(discharge));
  for (std::size_t k = 0; k < discharge.t.size(); ++k) {
    add(5, discharge_start + discharge.t[k], -kCurrent, discharge.y7[k]);
  }
  return m;
}

// The estimate and standard errors of the least-squares console report, in the optimizer's
// variables.
struct Estimate {
  double x[5] = {};
  double se[5] = {};
};

Estimate ReadEstimate(const std::string& console) {
  static const char* const kLabels[5] = {"x1 = -ln k_anode", "x2 = -ln k_cathode", "x3 = E0 / V",
                                         "x4 = -ln D_H+", "x5 = R / ohm"};
  Estimate e;
  for (int j = 0; j < 5; ++j) {
    const std::size_t at = console.find(kLabels[j]);
    if (at == std::string::npos) {
      e.x[j] = e.se[j] = std::nan("");
      continue;
    }
    char* end = nullptr;
    e.x[j] = std::strtod(console.c_str() + at + std::strlen(kLabels[j]), &end);
    e.se[j] = std::strtod(end, nullptr);
  }
  return e;
}

TEST(ProtocolRoundTrip, TheMeasuredCycleGivesBackEveryParameter) {
  const Measurement measurement = Measure(Fine());
  ScratchDirectory dir;
  // Without a step column: the segmentation is cellfit-prepare's own.
  ExportLayout layout;
  layout.preamble = "Cycler export\n\n";
  layout.step_header = "";
  WriteFile("export.txt", ExportText(measurement.samples, layout));
  fs::create_directory("run");
  const auto prepared = RunProgram(CELLFIT_PREPARE_PROGRAM, {"export.txt", "--dir", "run"});
  ASSERT_EQ(prepared.status, 0) << prepared.output;
  fs::current_path("run");
  ASSERT_TRUE(fs::is_regular_file("Protocol.txt")) << prepared.output;

  const std::vector<std::string> fit = {"--least-squares", "--starts", "4",
                                        "--jobs",          "2",        "--no-intervals"};
  const auto with = RunProgram(CELLFIT_PROGRAM, fit);
  ASSERT_EQ(with.status, 0) << with.output;
  ASSERT_NE(with.output.find("Protocol.txt: the cycle as measured"), std::string::npos);
  fs::rename("Protocol.txt", "protocol-aside.txt");
  const auto without = RunProgram(CELLFIT_PROGRAM, fit);
  ASSERT_EQ(without.status, 0) << without.output;

  const Estimate measured = ReadEstimate(with.output);
  const Estimate specified = ReadEstimate(without.output);
  double worst_without = 0.0;
  for (int j = 0; j < 5; ++j) {
    SCOPED_TRACE("x" + std::to_string(j + 1));
    const double error = (measured.x[j] - kTruth[j]) / measured.se[j];
    const double error_without = (specified.x[j] - kTruth[j]) / specified.se[j];
    worst_without = std::max(worst_without, std::fabs(error_without));
    RecordProperty("x" + std::to_string(j + 1) + "_error_in_se", std::to_string(error));
    RecordProperty("x" + std::to_string(j + 1) + "_error_in_se_without_protocol",
                   std::to_string(error_without));
    EXPECT_LE(std::fabs(error), 2.0) << "estimate " << measured.x[j] << ", se " << measured.se[j];
  }
  // E0 moves every voltage: 0.3 mV of noise on some 500 records pins it far closer.
  EXPECT_NEAR(measured.x[2], kTruth[2], 0.5e-3);
  RecordProperty("E0_error_mV", std::to_string((measured.x[2] - kTruth[2]) * 1e3));
  // Without the protocol the fit misplaces the cycle and makes up for it with the parameters.
  EXPECT_GT(worst_without, 10.0);
}

}  // namespace
