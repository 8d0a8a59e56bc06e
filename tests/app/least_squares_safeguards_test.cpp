// The least-squares mode keeps the safeguards of the run without arguments: the same input
// checks and notices, one run per directory, result files replaced whole or not at all, and a
// guess the cycle cannot be simulated at stops the run before any start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::ChildOptions;
using cellfit::testing::ChildProcess;
using cellfit::testing::CopyExample;
using cellfit::testing::ProgramResult;
using cellfit::testing::ReadFile;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

constexpr const char* kResult = "Estimated parameters.csv";
constexpr const char* kReport = "Estimation report.json";
constexpr const char* kPrevious = "previous result\r\n";

// cellfit --least-squares with further arguments in the current directory.
ProgramResult RunLeastSquares(std::vector<std::string> arguments = {}) {
  arguments.insert(arguments.begin(), "--least-squares");
  return cellfit::testing::RunProgram(CELLFIT_PROGRAM, arguments);
}

struct RefusedCase {
  const char* name;
  const char* file;
  const char* content;           // the file's new content
  const char* message;           // a part of the report
  const char* bounds = nullptr;  // a new "bounds.txt" as well
};

// One case of each kind of check: a measured value, a bound, a tolerance, a condition, a
// missing file, and two guesses the cycle fails at (a formal potential of 0 V; tolerances no
// step can meet).
const RefusedCase kRefused[] = {
    {"voltage_wild", "Voltage data.txt", "3\n1.5 1.4\n1e8 1.3\n1.7 1.2\n",
     "Voltage data.txt: record 2, column 1 (charge): the measured voltage is 1e+08"},
    {"interval_not_finite", "bounds.txt", "5\n8 16\n8 16\n1 1.6\n17 23\n-1e308 1e308\n",
     "bounds.txt: the interval -1e+308 to 1e+308 of parameter 5"},
    {"interval_too_wide", "bounds.txt", "5\n8 16\n8 1.6e+27\n1 1.6\n17 23\n17 23\n",
     "bounds.txt: the interval 8 to 1.6e+27 of parameter 2 is wider than 1e+06"},
    {"negative_tolerance", "daeinput.txt", "6\n1\n-1e-8\n1e-10\n",
     "daeinput.txt: the relative tolerance is -1e-08"},
    {"no_current", "Experimental conditions.txt", "0\n21\n23\n196\n",
     "Experimental conditions.txt: the applied current is 0"},
    {"guess_missing", "guess.txt", nullptr, "cannot open guess.txt in the working directory /"},
    // A decimal comma makes two numbers of one: named as the likely cause of what is refused.
    {"voltage_decimal_comma", "Voltage data.txt", "3\n1.5 1.4\n1,48 1,42\n1.7 1.2\n",
     "the measured voltage is 48; it must be finite and in (0, 5] V (a column may end in zeros "
     "only as padding after its last measured voltage). Likely cause: a decimal comma on line 3 "
     "of Voltage data.txt (\"1,48 1,42\"), which reads as two numbers"},
    {"bounds_decimal_comma", "bounds.txt", "5\n8,0 16\n8 16\n1 1.6\n17 23\n0 1\n",
     "bounds.txt: the lower bound 8 of parameter 1 is above its upper bound 0. Likely cause: a "
     "decimal comma on line 2 of bounds.txt"},
    // 20 mA typed as 20 A: the charge cannot follow it (its call that spent 500 steps is
    // continued and fails at once).
    {"current_in_milliamperes", "Experimental conditions.txt", "20\n21\n23\n196\n",
     "step 1 (charge) failed with integrator code -6 at t = 4.646 s of the step. Likely cause: "
     "the current 20 A is far beyond the model's scale (its examples run at 0.01 to 0.05 A), "
     "perhaps a current in mA written in A. Check the guess"},
    {"guess_unsimulable", "guess.txt", "10.5\n13.0\n0\n21.0\n0.5\n",
     "The cycle cannot be simulated at the guess of guess.txt",
     "5\n8 16\n8 16\n0 1.6\n17 23\n0 1\n"},
    {"tolerances_unreachable", "daeinput.txt", "6\n1\n1e-20\n1e-20\n",
     "step 1 (charge) failed with integrator code -"},
};

TEST(LeastSquaresSafeguards, RefusesTheInputsTheSpecifiedRunRefuses) {
  for (const RefusedCase& c : kRefused) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    CopyExample(dir.path());
    if (c.content == nullptr) {
      fs::remove(c.file);
    } else {
      WriteFile(c.file, c.content);
    }
    if (c.bounds != nullptr) WriteFile("bounds.txt", c.bounds);
    WriteFile(kResult, kPrevious);
    const auto run = RunLeastSquares();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // Refused before the first start.
    EXPECT_EQ(run.output.find("start   1"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(kResult), kPrevious);
    EXPECT_FALSE(fs::exists(kReport));
    EXPECT_FALSE(fs::exists("ICsCV.txt"));
    EXPECT_FALSE(fs::exists("ICs11.txt"));
  }
}

// While another process holds the directory's lock, the run refuses at once and leaves every
// file as it was.
TEST(LeastSquaresSafeguards, RefusesToRunWhileAnotherRunHoldsTheDirectory) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  WriteFile(kResult, kPrevious);
  const int held = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto run = RunLeastSquares();
  ::close(held);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Another cellfit run is working in this directory"), std::string::npos)
      << run.output;
  EXPECT_EQ(ReadFile(kResult), kPrevious);
  EXPECT_FALSE(fs::exists(kReport));
}

// The notices of the inputs come first, in the specified run's words and order. Every bound
// interval has zero width, so the fit is the one evaluation at the moved guess.
TEST(LeastSquaresSafeguards, PrintsTheInputNoticesBeforeItsOwnOutput) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  // The last record's discharge voltage becomes padding: "v1 v2\r\n" -> "v1 0\r\n".
  std::string data = ReadFile("Voltage data.txt");
  while (data.back() == '\n' || data.back() == '\r' || data.back() == ' ') data.pop_back();
  const std::size_t last_line = data.rfind('\n') + 1;
  const std::size_t first_value = data.find_first_not_of(' ', last_line);
  data = data.substr(0, data.find(' ', first_value)) + " 0\n";
  WriteFile("Voltage data.txt", data);
  WriteFile("bounds.txt", "5\n11.5 11.5\n12 12\n1.35 1.35\n20 20\n0.3 0.3\n");
  WriteFile("guess.txt", "11.5\n12\n1.35\n20\n0.5\n");
  WriteFile("daeinput.txt", "6\n1\n5e-10\n1e-12\n");
  const auto run = RunLeastSquares({"--starts", "1"});
  // The padded record is compared as the voltage before it, 0.1 V from the simulated end of
  // the discharge that did not end early: a gross misfit, the files written.
  EXPECT_EQ(run.status, 3) << run.output;
  const std::string notices =
      " Voltage data.txt: 1 record of column 2 (discharge, records 196 to 196) are 0, padding "
      "after the step's end; they are compared as their column's last measured voltage\r\n"
      " guess.txt: the guess 0.5 of parameter 5 is above its upper bound; the run starts from "
      "the bound 0.3\r\n"
      " Warning: daeinput.txt: the relative tolerance 5e-10 is below 1e-9; tolerances tighter "
      "than about 1e-9 can fall below the model's rounding noise at some parameters, and "
      "simulations there fail\r\n"
      "cellfit 0.1.0 least squares";
  EXPECT_EQ(run.output.rfind(notices, 0), 0u) << run.output;
  ASSERT_TRUE(fs::exists(kReport));
  // The two warnings among them are in the report's list too, once each, and shown once.
  const std::string report = ReadFile(kReport);
  for (const char* code : {"\"code\": \"guess_moved\"", "\"code\": \"tolerance\""}) {
    EXPECT_EQ(report.find(code), report.rfind(code)) << code << "\n" << report;
    EXPECT_NE(report.find(code), std::string::npos) << code << "\n" << report;
  }
  EXPECT_EQ(run.output.find("the guess 0.5"), run.output.rfind("the guess 0.5")) << run.output;
}

// A signal during the starts: the lines so far have come out whole through the pipe (the
// output is line-buffered), one line says how far the run got, and the result files of an
// earlier run are as they were.
TEST(LeastSquaresSafeguards, SaysHowFarItGotWhenInterrupted) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ScratchDirectory dir;
    CopyExample(dir.path());
    WriteFile(kResult, "an earlier result\n");
    ChildProcess run(CELLFIT_PROGRAM, ChildOptions{.arguments = {"--least-squares", "--starts",
                                                                 "40", "--jobs", "1"}});
    ASSERT_TRUE(run.wait_until([&] {
      return run.output().find("start   1 ") != std::string::npos;
    })) << run.output();
    run.signal(signal);
    EXPECT_EQ(run.wait(), 128 + signal) << run.output();
    const std::string output = run.output();
    const std::size_t at = output.find("\nInterrupted after ");
    ASSERT_NE(at, std::string::npos) << output;
    const std::string tail = output.substr(at + 1);
    EXPECT_NE(tail.find(" of 40 starts; the result files are unchanged\n"), std::string::npos)
        << output;
    EXPECT_EQ(ReadFile(kResult), "an earlier result\n");
    EXPECT_FALSE(fs::exists(kReport));
  }
}

// The two result files are one set: when the report cannot be written (a directory under its
// name, a disk that fills after the CSV's size), the CSV is not replaced either, no temporary
// file stays, and the last line names the report and says that both were kept. Every bound
// interval has zero width, so the fit is quick.
TEST(LeastSquaresSafeguards, AReportThatCannotBeWrittenKeepsBothResultFiles) {
  const struct {
    const char* name;
    long file_size_limit;  // RLIMIT_FSIZE of the run when positive
    const char* reason;
  } cases[] = {
      {"a directory under the report's name", 0,
       "renaming Estimation report.json.tmp over it: is a directory"},
      // Above the transfer files (about 170 bytes) and the CSV (about 340), below the report.
      {"a full disk", 1024, "writing Estimation report.json.tmp: file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    CopyExample(dir.path());
    WriteFile("bounds.txt", "5\n11.5 11.5\n12 12\n1.35 1.35\n20 20\n0.3 0.3\n");
    WriteFile(kResult, kPrevious);
    if (c.file_size_limit == 0) {
      fs::create_directory(kReport);
    } else {
      WriteFile(kReport, "previous report\n");
    }
    ChildProcess run(CELLFIT_PROGRAM,
                     ChildOptions{.file_size_limit = c.file_size_limit,
                                  .arguments = {"--least-squares", "--starts", "1"}});
    EXPECT_EQ(run.wait(), 1) << run.output();
    const std::string output = run.output();
    const std::size_t last_line = output.rfind('\n', output.size() - 2) + 1;
    EXPECT_EQ(output.substr(last_line),
              std::string(" cannot write file Estimation report.json: ") + c.reason +
                  "; Estimated parameters.csv and Estimation report.json were left as they "
                  "were\r\n")
        << output;
    EXPECT_EQ(ReadFile(kResult), kPrevious);
    if (c.file_size_limit == 0) {
      EXPECT_TRUE(fs::is_empty(kReport));
    } else {
      EXPECT_EQ(ReadFile(kReport), "previous report\n");
    }
    EXPECT_FALSE(fs::exists(std::string(kResult) + ".tmp"));
    EXPECT_FALSE(fs::exists(std::string(kReport) + ".tmp"));
  }
}

}  // namespace
