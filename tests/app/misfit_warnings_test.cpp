// The misfit warnings of the least-squares report on the bundled example with one fault put
// in: each fault gives its own warning, on the console and with its code in the JSON; clean
// data at their noise give none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace {

using cellfit::testing::CopyExample;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::Words;
using cellfit::testing::WriteFile;

constexpr const char* kData = "Voltage data.txt";
constexpr const char* kReport = "Estimation report.json";

struct Records {
  std::vector<double> charge;
  std::vector<double> discharge;
};

Records ReadRecords() {
  std::istringstream in(ReadFile(kData));
  int count = 0;
  in >> count;
  Records r;
  for (int i = 0; i < count; ++i) {
    double c = 0.0, d = 0.0;
    in >> c >> d;
    r.charge.push_back(c);
    r.discharge.push_back(d);
  }
  return r;
}

// The records in the free format, one line each; `line_of` may replace a record's line.
void WriteRecords(const Records& r, const std::function<std::string(int)>& line_of = {}) {
  std::string text = std::to_string(r.charge.size()) + "\n";
  for (std::size_t i = 0; i < r.charge.size(); ++i) {
    const std::string own = line_of ? line_of(static_cast<int>(i + 1)) : "";
    char line[80];
    std::snprintf(line, sizeof line, "%.15e %.15e\n", r.charge[i], r.discharge[i]);
    text += own.empty() ? std::string(line) : own + "\n";
  }
  WriteFile(kData, text);
}

// Gaussian noise of `sigma` V on every voltage, from a fixed seed.
void AddNoise(Records& r, double sigma, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  for (std::size_t i = 0; i < r.charge.size(); ++i) {
    r.charge[i] += normal(engine);
    r.discharge[i] += normal(engine);
  }
}

struct Case {
  const char* name;
  std::function<void()> fault;       // changes the copied example
  std::vector<std::string> codes;    // warning codes that must come; empty: none of the misfit
  std::vector<std::string> console;  // texts the console must show
  int status = 0;                    // exit status: 3 for a gross misfit
  bool describes_data = false;       // the report's verdict on the model
};

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(MisfitWarnings, EachFaultGivesItsWarningInTheConsoleAndTheJson) {
  const std::vector<Case> cases = {
      {"clean data at 1 mV of noise",
       [] {
         Records r = ReadRecords();
         AddNoise(r, 1e-3, 11);
         WriteRecords(r);
       },
       {},
       {"The model describes the data"},
       0,
       true},
      {"a record with decimal commas, read as 1 V and 5 V",
       [] { WriteRecords(ReadRecords(), [](int i) { return i == 120 ? "1,5 1,4" : ""; }); },
       {"outliers", "rmse_above_noise", "gross_misfit"},
       {"record 120", "a gross misfit, exit status 3",
        " Warning: Voltage data.txt, line 121: \"1,5 1,4\" has a decimal comma, which reads as "
        "two numbers (1,5 as 1 and 5); write a decimal point (1.5)\r\n"},
       3},
      {"charge and discharge columns swapped, at 1 mV of noise",
       [] {
         Records r = ReadRecords();
         AddNoise(r, 1e-3, 14);
         std::swap(r.charge, r.discharge);
         WriteRecords(r);
       },
       {"rmse_above_noise", "gross_misfit"},
       {"a gross misfit, exit status 3"},
       3},
      {"one record 20 mV off, at 1 mV of noise",
       [] {
         Records r = ReadRecords();
         AddNoise(r, 1e-3, 12);
         r.discharge[99] += 0.02;
         WriteRecords(r);
       },
       {"outliers"},
       {"discharge: 1 outlier", "record 100", "The model does NOT describe the data ("}},
      {"a drift of 8 mV over each step, at 1 mV of noise",
       [] {
         Records r = ReadRecords();
         AddNoise(r, 1e-3, 13);
         const double n = static_cast<double>(r.charge.size());
         for (std::size_t i = 0; i < r.charge.size(); ++i) {
           // A slow wave that no parameter vector follows: up, then down, then up.
           const double drift = 4e-3 * std::sin(6.283185307179586 * static_cast<double>(i) / n);
           r.charge[i] += drift;
           r.discharge[i] += drift;
         }
         WriteRecords(r);
       },
       {"systematic_residuals"},
       {"the residuals are systematic"}},
      {"the resistance held by a lower bound above its true value 0.3 ohm",
       [] { WriteFile("bounds.txt", "5\n8.0 16.0\n8.0 16.0\n1.0 1.6\n17.0 23.0\n0.4 1.0\n"); },
       {"on_bound"},
       {"x5 (R) is on its lower bound 0.4", "on lower", "none: on its lower bound"},
       0,
       true},  // the others make up for it to the data's rounding: a bound is not a misfit
  };
  const std::vector<std::string> misfit = {"rmse_above_noise", "systematic_residuals", "outliers",
                                           "on_bound", "gross_misfit"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    CopyExample(dir.path());
    c.fault();
    const auto run =
        RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 3 --jobs 2 --no-intervals"));
    EXPECT_EQ(run.status, c.status) << run.output;
    const std::string json = ReadFile(kReport);
    EXPECT_NE(
        json.find(std::string("{\n  \"describes_data\": ") + (c.describes_data ? "true" : "false")),
        std::string::npos)
        << json;
    for (const std::string& code : misfit) {
      const bool expected = std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end();
      const int in_json = Count(json, "\"code\": \"" + code + "\"");
      if (expected) {
        EXPECT_GE(in_json, 1) << code << "\n" << json;
      } else if (c.codes.empty()) {
        EXPECT_EQ(in_json, 0) << code << "\n" << run.output;
      }
    }
    for (const std::string& text : c.console) {
      EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    }
    // Every warning line on the console is in the JSON, and the JSON holds no other.
    EXPECT_EQ(Count(run.output, "Warning: "), Count(json, "\"code\": ")) << run.output << json;
  }
}

}  // namespace

namespace {

// The report names the run that wrote it and the result file it wrote with it: after plain
// cellfit has replaced the result file, cellfit-report says that the report is another run's.
TEST(ResultSet, TheReportSaysWhetherItBelongsToTheResultFile) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  ASSERT_EQ(RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 1 --no-intervals")).status,
            0);
  const std::string json = ReadFile(kReport);
  EXPECT_NE(json.find("\"mode\": \"least-squares\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"finished_at\": \"20"), std::string::npos) << json;
  const auto same = RunProgram(CELLFIT_REPORT_PROGRAM);
  EXPECT_NE(same.output.find("belongs to this result: the least-squares run of 20"),
            std::string::npos)
      << same.output;
  ASSERT_EQ(RunProgram(CELLFIT_PROGRAM).status, 0);
  EXPECT_EQ(ReadFile(kReport), json);  // the specified run leaves the report alone
  const auto other = RunProgram(CELLFIT_REPORT_PROGRAM);
  EXPECT_NE(other.output.find("Warning: \"Estimation report.json\" is from the least-squares run"),
            std::string::npos)
      << other.output;
  // One sentence: the warning runs on into what is shown instead.
  EXPECT_NE(other.output.find("it describes another fit; the statistics, intervals and "
                              "diagnostics below are computed now"),
            std::string::npos)
      << other.output;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Three experiments at 1 mV of noise, the third offset by 10 mV: the joint fit spreads its
// misfit over the others, and the far-worse warning still names the third alone.
TEST(MisfitWarnings, TheOneOffsetExperimentOfThreeIsNamed) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  const struct {
    const char* name;
    const char* example;
    double offset;
    unsigned seed;
  } kExperiments[] = {{"slow", "flowcell", 0.0, 21},
                      {"fast", "flowcell-0.05A", 0.0, 22},
                      {"shifted", "flowcell", 0.01, 23}};
  std::string arguments = "--least-squares --starts 2 --jobs 2 --no-intervals";
  for (const auto& e : kExperiments) {
    fs::create_directory(e.name);
    fs::copy_file(cellfit::testing::ExampleDirectory(e.example) / "Experimental conditions.txt",
                  fs::path(e.name) / "Experimental conditions.txt");
    fs::copy_file(cellfit::testing::ExampleDirectory(e.example) / kData, fs::path(e.name) / kData);
    const fs::path here = fs::current_path();
    fs::current_path(e.name);
    Records r = ReadRecords();
    AddNoise(r, 1e-3, e.seed);
    for (double& v : r.charge) v += e.offset;
    for (double& v : r.discharge) v += e.offset;
    WriteRecords(r);
    fs::current_path(here);
    arguments += std::string(" --experiment ") + e.name;
  }
  const auto run = RunProgram(CELLFIT_PROGRAM, Words(arguments));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Count(run.output, "fits far worse than the others"), 1) << run.output;
  EXPECT_NE(run.output.find("Warning: experiment 3 (shifted) fits far worse"), std::string::npos)
      << run.output;
  EXPECT_EQ(Count(ReadFile(kReport), "\"code\": \"far_above_others\""), 1);
}

}  // namespace
