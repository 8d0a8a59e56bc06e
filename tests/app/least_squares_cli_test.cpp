// The command line of the built program: the least-squares mode's options, its usage errors
// and its independence of the number of threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

// Every file of the working directory with its content.
std::map<std::string, std::string> Snapshot() {
  // Directory iteration has no specified order; the map sorts by file name, so two snapshots are
  // equal exactly when the same names hold the same bytes.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(".")) {
    files[entry.path().filename().string()] = ReadFile(entry.path());
  }
  return files;
}

TEST(LeastSquaresCommandLine, UsageErrorsEndWithStatusOneAndTouchNoFile) {
  // The cases cover an unknown option, values out of range or not numeric, a stray word, an option
  // without its value, and mode options given without --least-squares. The long seed is 2^64, one
  // more than an unsigned 64-bit integer can hold, so it has to be refused rather than wrapped to
  // 0.
  const char* const kCases[] = {
      "--bogus",
      "--least-squares --starts 0",
      "--least-squares --starts many",
      "--least-squares --jobs 0",
      "--least-squares --seed -3",
      "--least-squares --seed 18446744073709551616",
      "--starts 3",
      "--least-squares extra",
      "--least-squares --jobs",
      "--least-squares --jacobian exact",
      "--jacobian fd",
  };
  ScratchDirectory dir;
  CopyExample(dir.path());
  // An earlier result must survive a failed call as it is.
  cellfit::testing::WriteFile("Estimated parameters.csv", "earlier result\n");
  // Taken once, after the earlier result is written, so that file is covered too. All cases share
  // the directory, so a file changed by one case also fails the cases after it.
  const auto before = Snapshot();
  for (const char* arguments : kCases) {
    SCOPED_TRACE(arguments);
    const auto run = RunProgram(CELLFIT_PROGRAM, cellfit::testing::Words(arguments));
    EXPECT_EQ(run.status, 1) << run.output;
    // One line of error, then the usage line, nothing else.
    std::istringstream lines(run.output);
    std::string error, usage, rest;
    std::getline(lines, error);
    std::getline(lines, usage);
    // rfind with position 0 can match only at the start of the line, which makes this a prefix
    // test.
    EXPECT_EQ(error.rfind("cellfit: ", 0), 0u) << run.output;
    EXPECT_EQ(usage.rfind("usage: cellfit", 0), 0u) << run.output;
    EXPECT_FALSE(std::getline(lines, rest)) << run.output;
    // Comparing inside EXPECT_TRUE keeps the contents of every file out of a failure message.
    EXPECT_TRUE(Snapshot() == before) << "a file was changed";
  }
}

// The directory starts without any input file, so help has to work before inputs are read, and it
// must leave nothing behind.
TEST(LeastSquaresCommandLine, HelpNamesEveryOption) {
  ScratchDirectory dir;
  const auto run = RunProgram(CELLFIT_PROGRAM, {"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* option : {"--least-squares", "--starts", "--jobs", "--seed", "--experiment",
                             "--design", "--jacobian"}) {
    EXPECT_NE(run.output.find(option), std::string::npos) << option << "\n" << run.output;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The report without its timing lines.
std::string WithoutTiming(const std::string& json) {
  std::istringstream in(json);
  std::string line, out;
  while (std::getline(in, line)) {
    // The quotes are part of each key: "seconds" with its opening quote does not match inside
    // "cpu_seconds", which therefore needs its own test. A match drops the whole line, so anything
    // else on that line escapes the comparison.
    if (line.find("\"seconds\"") == std::string::npos &&
        line.find("\"cpu_seconds\"") == std::string::npos &&
        line.find("\"finished_at\"") == std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

TEST(LeastSquaresCommandLine, ResultsDoNotDependOnTheNumberOfThreads) {
  std::string csv[2], json[2];
  const char* const kJobs[2] = {"1", "4"};
  for (int k = 0; k < 2; ++k) {
    // A new directory for each run keeps the second from seeing or inheriting the files of the
    // first.
    ScratchDirectory dir;
    CopyExample(dir.path());
    const auto run = RunProgram(
        CELLFIT_PROGRAM, {"--least-squares", "--starts", "4", "--seed", "11", "--jobs", kJobs[k]},
        {.environment = "", .keep_standard_error = false});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Optimal solution found: "), std::string::npos) << run.output;
    csv[k] = ReadFile("Estimated parameters.csv");
    json[k] = ReadFile("Estimation report.json");
  }
  EXPECT_EQ(csv[0], csv[1]);
  EXPECT_EQ(WithoutTiming(json[0]), WithoutTiming(json[1]));
  // Shows that the report was really read and has timing lines to filter; two empty reports would
  // also compare equal.
  EXPECT_NE(json[0].find("\"seconds\""), std::string::npos);
  EXPECT_EQ(csv[0].rfind(" Objective Function: ", 0), 0u) << csv[0];
}

// How often `needle` occurs in `text`.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping occurrences count separately.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(LeastSquaresCommandLine, ReportsEveryParameterWithItsIntervalUnlessSkipped) {
  // On the noise-free bundled example every parameter is determined, each interval a point
  // at the floor; without intervals no verdict claims so.
  struct Case {
    bool intervals;
    const char* verdict;
  };
  for (const Case c : {Case{true, "\"verdict\": \"determined\""},
                       Case{false, "\"verdict\": \"not assessed: no intervals\""}}) {
    SCOPED_TRACE(c.intervals ? "with intervals" : "--no-intervals");
    ScratchDirectory dir;
    CopyExample(dir.path());
    std::vector<std::string> args = {"--least-squares", "--starts", "2", "--jobs", "2"};
    if (!c.intervals) args.push_back("--no-intervals");
    const auto run =
        RunProgram(CELLFIT_PROGRAM, args, {.environment = "", .keep_standard_error = false});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string json = ReadFile("Estimation report.json");
    EXPECT_EQ(Count(json, "\"parameters\": ["), 1) << json;
    // The example has five parameters, so the verdict must appear five times; a single
    // undetermined parameter would lower the count to 4.
    EXPECT_EQ(Count(json, c.verdict), 5) << json;
    EXPECT_EQ(Count(json, "\"interval95_physical\": null"), c.intervals ? 0 : 5) << json;
    // Holds in both cases: skipping the intervals must not remove the standard errors.
    EXPECT_EQ(Count(json, "\"se_x\": null"), 0) << json;
    EXPECT_NE(run.output.find(c.intervals ? "95 % profile-likelihood intervals" : "no intervals"),
              std::string::npos)
        << run.output;
  }
}

}  // namespace
