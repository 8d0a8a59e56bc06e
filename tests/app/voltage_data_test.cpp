// Measured voltages as older data files write them, and guesses the cell cannot be simulated
// at, through the built cellfit.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::CopyExample;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

const fs::path kExample = cellfit::testing::ExampleDirectory();

// The example's "Voltage data.txt" with the discharge column's last `count` records replaced
// by `value` (the text of a number).
std::string PadDischarge(int count, const std::string& value) {
  std::istringstream in(ReadFile(kExample / "Voltage data.txt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::size_t records = lines.size() - 1;
  std::string out = lines[0] + "\n";
  for (std::size_t i = 1; i <= records; ++i) {
    if (i + static_cast<std::size_t>(count) > records) {
      std::istringstream fields(lines[i]);
      std::string charge;
      fields >> charge;
      out += charge + " " + value + "\n";
    } else {
      out += lines[i] + "\n";
    }
  }
  return out;
}

// The discharge value of record `record` (from 1) of the example.
std::string DischargeOf(int record) {
  std::istringstream in(ReadFile(kExample / "Voltage data.txt"));
  std::string line;
  for (int i = 0; i <= record; ++i) std::getline(in, line);
  std::istringstream fields(line);
  std::string charge, discharge;
  fields >> charge >> discharge;
  return discharge;
}

// A column padded with zeros after its step's end fits as one padded with its last measured
// value, and the console says so once before the banner.
TEST(VoltageData, ZeroPaddingCountsAsTheLastMeasuredValue) {
  constexpr int kPadded = 30;
  std::string results[2];
  std::string outputs[2];
  const std::string pads[2] = {"0", DischargeOf(196 - kPadded)};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(pads[i]);
    ScratchDirectory dir;
    CopyExample(dir.path());
    WriteFile("Voltage data.txt", PadDischarge(kPadded, pads[i]));
    const auto run = RunProgram(CELLFIT_PROGRAM);
    EXPECT_EQ(run.status, 0) << run.output;
    results[i] = ReadFile("Estimated parameters.csv");
    outputs[i] = run.output;
  }
  EXPECT_EQ(results[0], results[1]);
  const std::string note =
      " Voltage data.txt: 30 records of column 2 (discharge, records 167 to 196) are 0, padding "
      "after the step's end; they are compared as their column's last measured voltage\r\n";
  EXPECT_EQ(outputs[0].find(note), 0u) << outputs[0];
  EXPECT_EQ(outputs[0].substr(note.size()), outputs[1]);
}

// A guess inside its bounds at which the cycle fails: the run stops before the optimizer,
// naming the step and the integrator's code, and writes no result.
TEST(VoltageData, AGuessTheCycleFailsAtStopsTheRun) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  WriteFile("bounds.txt", "5\n8 16\n8 16\n0 1.6\n17 23\n0 1\n");
  WriteFile("guess.txt", "10.5\n13.0\n0\n21.0\n0.5\n");
  const auto run = RunProgram(CELLFIT_PROGRAM);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("The cycle cannot be simulated at the guess of guess.txt"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("with integrator code -"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Mode :"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists("Estimated parameters.csv"));
}

}  // namespace
