// The README's first command: the specified run on the bundled example exactly as the program
// alone gives it (console and result file), then the least-squares fit of the same data, whose
// table of intervals and verdicts is the last thing printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::ReadFile;
using cellfit::testing::RunOptions;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;

TEST(RunExample, SpecifiedRunUnchangedThenTheLeastSquaresTableLast) {
  const fs::path golden = fs::path(CELLFIT_SOURCE_DIR) / "tests" / "app" / "golden";
  ScratchDirectory dir;
  const fs::path run_dir = dir.path() / "example-run";
  // Standard error apart, so that the console is what the specified run and the script print.
  const auto run = RunProgram(
      CMAKE_PROGRAM,
      {"-DCELLFIT=" CELLFIT_PROGRAM, "-DEXAMPLE=" CELLFIT_SOURCE_DIR "/examples/flowcell",
       "-DRUN_DIR=" + run_dir.string(), "-P", CELLFIT_SOURCE_DIR "/app/run_example.cmake"},
      RunOptions{.environment = "", .keep_standard_error = false});
  ASSERT_EQ(run.status, 0) << run.output;

  const std::string specified = ReadFile(golden / "example-console.txt");
  ASSERT_GE(run.output.size(), specified.size());
  EXPECT_EQ(run.output.substr(0, specified.size()), specified);
  EXPECT_EQ(ReadFile(run_dir / "Estimated parameters.csv"),
            ReadFile(golden / "example-estimated-parameters.csv"));
  EXPECT_FALSE(fs::exists(run_dir / "Estimation report.json"));

  const fs::path least_squares_dir = dir.path() / "example-run-least-squares";
  const std::string log = ReadFile(least_squares_dir / "cellfit.log");
  EXPECT_NE(log.find("Wrote \"Estimated parameters.csv\" and \"Estimation report.json\""),
            std::string::npos);
  EXPECT_TRUE(fs::exists(least_squares_dir / "Estimation report.json"));

  // The table ends the output: the least-squares console's own block from the intervals'
  // heading to its end, a row for each parameter (and whatever that block says after them).
  const std::string rest = run.output.substr(specified.size());
  const auto heading = rest.find("95 % profile-likelihood intervals");
  ASSERT_NE(heading, std::string::npos) << rest;
  const std::string table = rest.substr(heading);
  EXPECT_NE(log.find(table), std::string::npos) << "the table is the least-squares console's own";
  EXPECT_EQ(table.find("\n\n"), std::string::npos) << "nothing follows the table:\n" << table;
  for (const char* row : {"\n  k_a ", "\n  k_c ", "\n  E0 ", "\n  D ", "\n  R "}) {
    EXPECT_NE(table.find(row), std::string::npos) << row;
  }
}

}  // namespace
