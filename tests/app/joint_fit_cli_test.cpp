// The built cellfit and cellfit-report on several experiments: what a joint run refuses, and
// what it reports (the experiments, a warning for one that fits far worse, the design table).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::CopyExample;
using cellfit::testing::ExampleDirectory;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::Words;
using cellfit::testing::WriteFile;

constexpr const char* kResult = "Estimated parameters.csv";
constexpr const char* kReport = "Estimation report.json";
constexpr const char* kPrevious = "previous result\r\n";

// The working directory of a joint run: bounds, guess and tolerances of the bundled example,
// and its two experiments copied to "slow" (0.02 A) and "fast" (0.05 A).
void MakeRateSeries() {
  cellfit::testing::CopySharedInputs(".");
  fs::create_directory("slow");
  for (const char* name : {"Voltage data.txt", "Experimental conditions.txt"}) {
    fs::copy(ExampleDirectory() / name, fs::path("slow") / name);
  }
  CopyExample("fast", "flowcell-0.05A");
}

struct RefusedCase {
  const char* name;
  const char* arguments;
  const char* file;     // changed before the run, relative to the working directory
  const char* content;  // its new content; nullptr removes it
  const char* message;  // a part of the report
};

const RefusedCase kRefused[] = {
    {"missing_file", "--experiment slow --experiment fast", "fast/Voltage data.txt", nullptr,
     "cannot open Voltage data.txt in fast (/"},
    {"bad_value", "--experiment slow --experiment fast", "fast/Experimental conditions.txt",
     "0\n9\n9.25\n196\n", "fast/Experimental conditions.txt: the applied current is 0"},
    {"bad_record", "--experiment slow --experiment fast", "slow/Voltage data.txt",
     "3\n1.5 1.4\n1e8 1.3\n1.7 1.2\n", "slow/Voltage data.txt: record 2, column 1 (charge)"},
    {"no_directory", "--experiment slow --experiment gone", "", nullptr,
     "the experiment directory gone does not exist"},
    {"same_directory_twice", "--experiment slow --experiment ./slow/", "", nullptr,
     "the experiment directories slow and ./slow/ are the same directory"},
    // 5 A: the charge cannot start at the guess.
    {"cycle_fails_at_the_guess", "--experiment slow --experiment fast",
     "fast/Experimental conditions.txt", "5\n9\n9.25\n196\n",
     "The cycle of experiment fast cannot be simulated at the guess of guess.txt"},
    {"design_zero", "--experiment slow --design 0.01,0", "", nullptr,
     "cellfit: --design: the candidate current 0 must be a finite number other than 0"},
    {"design_not_finite", "--experiment slow --design inf", "", nullptr,
     "the candidate current inf must be a finite number other than 0"},
    {"design_not_a_number", "--experiment slow --design 0.01,x", "", nullptr,
     "the candidate current 'x' is not a number"},
};

TEST(JointFit, RefusesBadExperimentsAndCandidatesWithStatusOneAndNoResult) {
  for (const RefusedCase& c : kRefused) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    MakeRateSeries();
    if (*c.file != '\0') {
      if (c.content == nullptr) {
        fs::remove(c.file);
      } else {
        WriteFile(c.file, c.content);
      }
    }
    WriteFile(kResult, kPrevious);
    const auto run =
        RunProgram(CELLFIT_PROGRAM, Words(std::string("--least-squares ") + c.arguments));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("start   1"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(kResult), kPrevious);
    EXPECT_FALSE(fs::exists(kReport));
  }
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Three experiments from the truth: the rate series and a copy of the slow one whose voltages
// alternate by +-20 mV, which no parameter vector can follow. It is the one flagged; the
// design table comes with its method named; cellfit-report draws every experiment.
TEST(JointFit, ReportsEveryExperimentFlagsTheOneFarWorseAndPredictsTheDesign) {
  ScratchDirectory dir;
  MakeRateSeries();
  WriteFile("guess.txt", "11.5\n12.0\n1.35\n20.0\n0.3\n");
  fs::create_directory("jumpy");
  fs::copy(fs::path("slow") / "Experimental conditions.txt", "jumpy");
  {
    std::istringstream in(ReadFile(fs::path("slow") / "Voltage data.txt"));
    int count = 0;
    in >> count;
    std::string data = std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i) {
      double charge = 0.0, discharge = 0.0;
      in >> charge >> discharge;
      const double jump = i % 2 == 0 ? 0.02 : -0.02;
      data += std::to_string(charge + jump) + " " + std::to_string(discharge + jump) + "\n";
    }
    WriteFile(fs::path("jumpy") / "Voltage data.txt", data);
  }
  const std::string experiments = "--experiment slow --experiment fast --experiment jumpy";
  const auto run = RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 1 --jobs 1 " +
                                                     experiments + " --design 0.01,0.05,5"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Experiments (3, one parameter vector"), std::string::npos)
      << run.output;
  EXPECT_EQ(Count(run.output, "Warning: experiment "), 1u) << run.output;
  EXPECT_NE(run.output.find("Warning: experiment 3 (jumpy) fits far worse than the others"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("local, linearised"), std::string::npos) << run.output;
  EXPECT_EQ(Count(run.output, "<- shrinks "), 1u) << run.output;
  EXPECT_NE(run.output.find("its cycle cannot be simulated at the estimate"), std::string::npos)
      << run.output;

  const std::string json = ReadFile(kReport);
  for (const char* part :
       {"\"directory\": \"slow\"", "\"directory\": \"fast\"", "\"directory\": \"jumpy\"",
        "\"current\": 0.05", "\"method\": \"local, linearised\"", "\"candidates\"",
        "\"far_above_others\": true"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  EXPECT_EQ(Count(json, "\"far_above_others\": true"), 1u);
  EXPECT_EQ(Count(json, "\"best\": true"), 1u);
  EXPECT_EQ(Count(json, "\"simulated\": false"), 1u);

  const auto report = RunProgram(CELLFIT_REPORT_PROGRAM, Words(experiments));
  EXPECT_EQ(report.status, 0) << report.output;
  for (const char* directory : {"slow", "fast", "jumpy"}) {
    EXPECT_NE(report.output.find(directory), std::string::npos) << report.output;
  }
  // A header and one row per record of each experiment.
  EXPECT_EQ(Count(ReadFile("Fit.csv"), "\n"), 1u + 3u * 196u);

  const auto usage = RunProgram(CELLFIT_REPORT_PROGRAM, {"--experiments", "slow"});
  EXPECT_EQ(usage.status, 1) << usage.output;
  EXPECT_NE(usage.output.find("usage: cellfit-report"), std::string::npos) << usage.output;
}

// The report without its timing lines.
std::string WithoutTiming(const std::string& json) {
  std::istringstream in(json);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("seconds\"") == std::string::npos &&
        line.find("\"finished_at\"") == std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// Each thread has its own evaluators of both experiments: the results are those of one thread.
TEST(JointFit, ResultsDoNotDependOnTheNumberOfThreads) {
  std::string csv[2], json[2];
  const char* const kJobs[2] = {"1", "3"};
  for (int k = 0; k < 2; ++k) {
    ScratchDirectory dir;
    MakeRateSeries();
    // Seed 1 gives three starts that converge within a few hundred simulations together.
    const auto run =
        RunProgram(CELLFIT_PROGRAM, {"--least-squares", "--starts", "3", "--seed", "1", "--jobs",
                                     kJobs[k], "--experiment", "slow", "--experiment", "fast"});
    ASSERT_EQ(run.status, 0) << run.output;
    csv[k] = ReadFile(kResult);
    json[k] = ReadFile(kReport);
  }
  EXPECT_EQ(csv[0], csv[1]);
  EXPECT_EQ(WithoutTiming(json[0]), WithoutTiming(json[1]));
  EXPECT_NE(json[0].find("\"directory\": \"fast\""), std::string::npos);
}

// A directory whose name is not UTF-8 (Latin-1 "café"): the run writes both files, and the
// report names the directory as the Latin-1 text in valid UTF-8.
TEST(JointFit, DirectoryNameThatIsNotUtf8IsWrittenIntoTheReport) {
  ScratchDirectory dir;
  cellfit::testing::CopySharedInputs(".");
  const std::string name = "caf\xe9";
  fs::create_directory(name);
  for (const char* file : {"Voltage data.txt", "Experimental conditions.txt"}) {
    fs::copy(ExampleDirectory() / file, fs::path(name) / file);
  }
  const auto run = RunProgram(
      CELLFIT_PROGRAM, {"--least-squares", "--starts", "1", "--jobs", "1", "--experiment", name});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(ReadFile(kReport).find("\"directory\": \"caf\xc3\xa9\""), std::string::npos)
      << ReadFile(kReport);
  EXPECT_FALSE(ReadFile(kResult).empty());
}

}  // namespace

namespace {

// One experiment of a joint fit with its charge and discharge columns swapped: the joint fit
// is a gross misfit, ends with exit status 3, and writes both files that say so.
TEST(JointFit, AGrossMisfitOfOneExperimentEndsWithStatusThree) {
  ScratchDirectory dir;
  MakeRateSeries();
  std::istringstream in(ReadFile("fast/Voltage data.txt"));
  int count = 0;
  in >> count;
  std::string swapped = std::to_string(count) + "\n";
  for (int i = 0; i < count; ++i) {
    std::string charge, discharge;
    in >> charge >> discharge;
    swapped += discharge + " " + charge + "\n";
  }
  WriteFile("fast/Voltage data.txt", swapped);
  const auto run = RunProgram(
      CELLFIT_PROGRAM,
      Words("--least-squares --starts 2 --no-intervals --experiment slow --experiment fast"));
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_TRUE(fs::exists("Estimated parameters.csv"));
  const std::string report = ReadFile("Estimation report.json");
  EXPECT_EQ(report.rfind("{\n  \"describes_data\": false,", 0), 0u) << report;
  EXPECT_NE(report.find("\"gross_misfit\": true"), std::string::npos) << report;
}

}  // namespace
