// cellfit-report after a least-squares fit of the cycle as measured: it simulates the cycle the
// fit fitted (limits and rests of "Protocol.txt"), so its RMSE are the fit's, and its Fit.csv
// holds the rests' compared records after the other columns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using cellfit::testing::CopyExample;
using cellfit::testing::CopySharedInputs;
using cellfit::testing::ExampleDirectory;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::Words;
using cellfit::testing::WriteFile;

// The example's cycle at its own parameters with a 600 s rest before the discharge (its
// voltages the model's, to 0.01 mV, then 0.5 mV up and down in turn, so that the rest's
// residuals are not nothing) and a 120 s rest after it with two records far from the model's.
std::string ProtocolWithRests() {
  const double model[20] = {1.68902, 1.68819, 1.68738, 1.68660, 1.68583, 1.68509, 1.68436,
                            1.68365, 1.68295, 1.68227, 1.68161, 1.68096, 1.68032, 1.67970,
                            1.67908, 1.67848, 1.67789, 1.67731, 1.67675, 1.67619};
  std::ostringstream text;
  text.precision(10);
  text << "hold_end_current 4e-4\nrest before_discharge 600 20\n";
  for (int i = 0; i < 20; ++i) {
    text << 30 * (i + 1) << ' ' << model[i] + (i % 2 == 0 ? 5e-4 : -5e-4) << '\n';
  }
  text << "rest after_discharge 120 2\n60 1.12\n120 1.15\n";
  return text.str();
}

// The number after `"key": ` at the first place after `from` in the JSON text.
double JsonNumber(const std::string& json, const std::string& key, std::size_t from = 0) {
  const std::size_t at = json.find("\"" + key + "\": ", from);
  EXPECT_NE(at, std::string::npos) << key;
  return at == std::string::npos ? std::nan("")
                                 : std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, ',')) cells.push_back(cell);
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

TEST(ProtocolReport, TheReportOfACycleAsMeasuredIsThatOfTheFit) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  WriteFile("Protocol.txt", ProtocolWithRests());
  const auto fit =
      RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 1 --jobs 1 --no-intervals"));
  ASSERT_NE(fit.status, 1) << fit.output;
  const std::string json = ReadFile("Estimation report.json");
  const std::size_t experiment = json.find("\"rest_records\"");
  ASSERT_NE(experiment, std::string::npos);
  const double charge = JsonNumber(json, "rmse_charge_mV");
  const double discharge = JsonNumber(json, "rmse_discharge_mV");
  const double rests = JsonNumber(json, "rmse_rests_mV", experiment);

  const auto report = RunProgram(CELLFIT_REPORT_PROGRAM);
  ASSERT_EQ(report.status, 0) << report.output;
  char line[256];
  std::snprintf(line, sizeof line, "RMSE over the 196 records: charge %.4g mV, discharge %.4g mV",
                charge, discharge);
  EXPECT_NE(report.output.find(line), std::string::npos) << line << '\n' << report.output;
  std::snprintf(line, sizeof line, "RMSE over the 22 records of the rests: %.4g mV", rests);
  EXPECT_NE(report.output.find(line), std::string::npos) << line << '\n' << report.output;
  // The statistics are those of the fitted residual vector: 392 records and the rests' 22.
  EXPECT_NE(report.output.find(" of 414 residuals used"), std::string::npos) << report.output;
  // The rests' panels are drawn too (gnuplot refuses a script it cannot read).
  EXPECT_NE(report.output.find("Wrote Fit.csv, Fit.gp and Fit.png."), std::string::npos)
      << report.output;

  // Fit.csv: the rests' columns after the others, then the records beyond a step's end; from
  // them the rests' RMSE to the digits of the file: the fit's own RMSE to 1e-6, where another
  // cycle would differ by percents.
  std::istringstream csv(ReadFile("Fit.csv"));
  std::string header;
  std::getline(csv, header);
  EXPECT_EQ(header,
            "record,t_charge_s,V_charge_measured,V_charge_simulated,t_discharge_s,"
            "V_discharge_measured,V_discharge_simulated,t_hold_s,I_hold_A,"
            "t_rest_before_discharge_s,V_rest_before_discharge_measured,"
            "V_rest_before_discharge_simulated,t_rest_after_discharge_s,"
            "V_rest_after_discharge_measured,V_rest_after_discharge_simulated,"
            "charge_beyond_end,discharge_beyond_end");
  double sum = 0.0;
  int records[2] = {0, 0};
  for (std::string row; std::getline(csv, row);) {
    const auto cells = Split(row);
    ASSERT_EQ(cells.size(), 17u) << row;
    for (int k = 0; k < 2; ++k) {
      const auto t = static_cast<std::size_t>(9 + 3 * k);
      if (cells[t].empty()) continue;
      const double r = std::stod(cells[t + 1]) - std::stod(cells[t + 2]);
      sum += r * r;
      ++records[k];
    }
  }
  EXPECT_EQ(records[0], 20);
  EXPECT_EQ(records[1], 2);
  EXPECT_NEAR(1000.0 * std::sqrt(sum / 22.0), rests, 1e-6 * rests);
}

// The misfit diagnostics judge each rest's records as a step of its own, in the console table
// and the JSON, and say which tests a rest of two records is too short for.
TEST(ProtocolReport, TheRestsAreStepsOfTheMisfitDiagnostics) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  WriteFile("Protocol.txt", ProtocolWithRests());
  const auto fit =
      RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 1 --jobs 1 --no-intervals"));
  ASSERT_NE(fit.status, 1) << fit.output;
  EXPECT_NE(fit.output.find("\n  rest before_discharge       20  "), std::string::npos)
      << fit.output;
  EXPECT_NE(fit.output.find("\n  rest after_discharge         2  "), std::string::npos);
  EXPECT_NE(fit.output.find("  rest after_discharge: 2 records, too few to test for outliers "
                            "(needs 5 records), systematic residuals (needs 10 records); those "
                            "tests were not made"),
            std::string::npos);
  // The two records of the rest after the discharge are 20 mV off the model's: a warning.
  EXPECT_NE(fit.output.find("Warning: rest after_discharge: the RMSE"), std::string::npos);

  const std::string json = ReadFile("Estimation report.json");
  const std::size_t before = json.find("\"step\": \"rest before_discharge\"");
  const std::size_t after = json.find("\"step\": \"rest after_discharge\"");
  ASSERT_NE(before, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  EXPECT_EQ(JsonNumber(json, "records", before), 20);
  EXPECT_EQ(JsonNumber(json, "records", after), 2);
  EXPECT_NE(json.find("\"noise_source\": \"charge and discharge\"", before), std::string::npos);
  EXPECT_NE(json.find("\"skipped_tests\": [", after), std::string::npos);
  EXPECT_NE(json.find("\"code\": \"rmse_above_noise\""), std::string::npos);
}

// A joint fit with one experiment as measured: cellfit-report --experiment reads its protocol
// too, and its rests' RMSE is the fit's.
TEST(ProtocolReport, AJointReportReadsEachExperimentsProtocol) {
  ScratchDirectory dir;
  CopySharedInputs(dir.path());
  CopyExample(dir.path() / "measured");
  std::filesystem::create_directory(dir.path() / "fast");
  for (const char* file : {"Voltage data.txt", "Experimental conditions.txt"}) {
    std::filesystem::copy(ExampleDirectory("flowcell-0.05A") / file, dir.path() / "fast" / file);
  }
  WriteFile("measured/Protocol.txt", ProtocolWithRests());
  const auto fit = RunProgram(CELLFIT_PROGRAM, Words("--least-squares --experiment measured "
                                                     "--experiment fast --starts 1 --jobs 1 "
                                                     "--no-intervals"));
  ASSERT_NE(fit.status, 1) << fit.output;
  const std::string json = ReadFile("Estimation report.json");
  const std::size_t experiment = json.find("\"rest_records\": 22");
  ASSERT_NE(experiment, std::string::npos) << json;
  const double rests = JsonNumber(json, "rmse_rests_mV", experiment);

  const auto report = RunProgram(CELLFIT_REPORT_PROGRAM, Words("--experiment measured "
                                                               "--experiment fast"));
  ASSERT_EQ(report.status, 0) << report.output;
  char line[128];
  std::snprintf(line, sizeof line, "   1  rests (Protocol.txt): 22 records, RMSE %.4g mV", rests);
  EXPECT_NE(report.output.find(line), std::string::npos) << line << '\n' << report.output;
  EXPECT_NE(report.output.find(" of 806 residuals used"), std::string::npos) << report.output;
  EXPECT_NE(ReadFile("Fit.csv").find("t_rest_before_discharge_s"), std::string::npos);
}

}  // namespace
