// The bundled example end to end: the built cellfit estimates the parameters from the
// example's noise-free data, and cellfit-report describes the fit. The data were simulated
// at x = (11.5, 12.0, 1.35, 20.0, 0.3); the voltages depend on the formal potential far more
// than on the other parameters (13.5 mV per 1 %), so the formal potential is what a fit must
// recover closely, the others only as far as the stopping test allows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;

// The value after the label `label` in the result file's text.
double ValueAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

TEST(ExampleEstimation, RecoversTheFormalPotentialAndReportsTheFit) {
  ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());

  const auto estimation = RunProgram(CELLFIT_PROGRAM);
  ASSERT_EQ(estimation.status, 0) << estimation.output;
  EXPECT_NE(estimation.output.find("Optimal solution found: "), std::string::npos);
  EXPECT_FALSE(fs::exists("ICsCV.txt"));
  EXPECT_FALSE(fs::exists("ICs11.txt"));

  const std::string result = ReadFile("Estimated parameters.csv");
  // Within 1 mV of 1.35 V: the voltages move 13.5 mV per 1 % of it, so a fit that missed it
  // by more would leave millivolts of misfit on noise-free data.
  EXPECT_NEAR(ValueAfter(result, "Formal potential:"), 1.35, 1e-3) << result;
  // A good fit of noise-free data: the criterion (mean square per degree of freedom) below
  // (5 mV)^2.
  EXPECT_LT(ValueAfter(result, "Objective Function:"), 25e-6) << result;
  // The resistance stays inside its bounds (0 .. 1 ohm), the rate constants inside theirs.
  const double resistance = ValueAfter(result, "Cell resistance excluding the membrane:");
  EXPECT_GE(resistance, 0.0);
  EXPECT_LE(resistance, 1.0);
  const double k_anode = ValueAfter(result, "Rate constant at anode:");
  EXPECT_GE(k_anode, std::exp(-16.0));
  EXPECT_LE(k_anode, std::exp(-8.0));

  const auto report = RunProgram(CELLFIT_REPORT_PROGRAM);
  ASSERT_EQ(report.status, 0) << report.output;
  EXPECT_NE(report.output.find("RMSE over the 196 records"), std::string::npos) << report.output;
  EXPECT_NE(report.output.find("correlation"), std::string::npos) << report.output;
  // Fit.csv: a header and one row per record (the hold has fewer outputs than 196).
  std::istringstream csv(ReadFile("Fit.csv"));
  int lines = 0;
  for (std::string line; std::getline(csv, line);) ++lines;
  EXPECT_EQ(lines, 1 + 196);
}

}  // namespace
