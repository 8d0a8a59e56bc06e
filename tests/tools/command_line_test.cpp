// The command line every program shares: --help and --version end the run with status 0 and
// their text on standard output, and a usage error is reported and ends it with status 1, the
// status of bad input (2 is cellfit's "no solution"). None of them reads or writes a file.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using cellfit::testing::RunOptions;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;

// Runs each of the four command-line programs as a separate process and checks its exit status,
// its text and that it leaves no file behind. The help and version tests loop over one table of
// programs, while the usage-error test has its own table, pairing arguments with a piece of the
// expected report. Each run gets a fresh scratch directory, which must exist before the program
// starts because it becomes the working directory.
struct Program {
  const char* name;
  const char* path;
};

constexpr Program kPrograms[] = {
    {"cellfit", CELLFIT_PROGRAM},
    {"cellfit-prepare", CELLFIT_PREPARE_PROGRAM},
    {"cellfit-report", CELLFIT_REPORT_PROGRAM},
    {"cellfit-simulate", CELLFIT_SIMULATE_PROGRAM},
};

std::string lower_case(std::string text) {
  // The cast to unsigned char comes first because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(CommandLine, HelpPrintsTheUsageOnStandardOutput) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.name);
    const ScratchDirectory scratch;
    const auto result = RunProgram(program.path, {"--help"}, RunOptions{"", false});
    EXPECT_EQ(result.status, 0) << result.output;
    // Only the output is lowered, so "Usage: cellfit" matches too; the names in kPrograms must
    // therefore stay in lower case.
    EXPECT_NE(lower_case(result.output).find(std::string("usage: ") + program.name),
              std::string::npos)
        << result.output;
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  }
}

TEST(CommandLine, VersionPrintsNameAndProjectVersion) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.name);
    const ScratchDirectory scratch;
    const auto result = RunProgram(program.path, {"--version"}, RunOptions{"", false});
    EXPECT_EQ(result.status, 0) << result.output;
    // The whole output is compared, so an extra line or a missing final newline fails.
    EXPECT_EQ(result.output, std::string(program.name) + " " + CELLFIT_VERSION + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  }
}

TEST(CommandLine, UsageErrorsEndWithStatusOne) {
  struct Case {
    const char* name;
    const char* path;
    std::vector<std::string> arguments;
    const char* reported;  // a piece of the report, which names what was wrong
  };
  // The reported piece need not be an argument given: "--starts 3" must bring up --least-squares,
  // and an empty argument list "five parameters". The guess.txt of the last case does not exist in
  // the scratch directory, yet the report has to name --ndata.
  const Case cases[] = {
      {"cellfit", CELLFIT_PROGRAM, {"--no-such-option"}, "--no-such-option"},
      {"cellfit-prepare",
       CELLFIT_PREPARE_PROGRAM,
       {"export.csv", "--no-such-option"},
       "--no-such-option"},
      {"cellfit-report", CELLFIT_REPORT_PROGRAM, {"--no-such-option"}, "--no-such-option"},
      {"cellfit-simulate", CELLFIT_SIMULATE_PROGRAM, {"--no-such-option"}, "--no-such-option"},
      {"cellfit", CELLFIT_PROGRAM, {"--starts", "3"}, "--least-squares"},
      {"cellfit-report", CELLFIT_REPORT_PROGRAM, {"--experiment"}, "--experiment"},
      {"cellfit-simulate", CELLFIT_SIMULATE_PROGRAM, {}, "five parameters"},
      {"cellfit-simulate", CELLFIT_SIMULATE_PROGRAM, {"--ndata", "0", "guess.txt"}, "--ndata"},
  };
  for (const Case& c : cases) {
    // Rebuilds the command line for the failure trace, such as "cellfit --starts 3", since a
    // program's name alone would not tell its cases apart.
    std::string line = c.name;
    for (const std::string& argument : c.arguments) line += " " + argument;
    SCOPED_TRACE(line);
    const ScratchDirectory scratch;
    const auto result = RunProgram(c.path, c.arguments);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(c.reported), std::string::npos) << result.output;
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  }
}

}  // namespace
