// The series path as a user walks it: cellfit-prepare --all-cycles S writes one directory per
// cycle with its own bounds, guess and tolerances, and cellfit --least-squares --series
// S/cycle-* run from S's parent fits each cycle with them, the working directory's files
// standing in for any a cycle's directory lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

// The bundled export with its cycle logged twice: the second one's records and steps follow
// the first's, 10 s after its last sample.
void WriteTwoCycleExport(const fs::path& file) {
  std::istringstream in(
      ReadFile(fs::path(CELLFIT_SOURCE_DIR) / "examples" / "cycler-export" / "cycle-export.csv"));
  std::string header, line;
  std::vector<std::string> rows;
  for (int k = 0; k < 7 && std::getline(in, line); ++k) header += line + "\n";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) rows.push_back(line);
  }
  const auto field = [](const std::string& row, int n) {
    std::size_t start = 0;
    for (int k = 0; k < n; ++k) start = row.find(';', start) + 1;
    return row.substr(start, row.find(';', start) - start);
  };
  const auto number = [](std::string text) {
    for (char& c : text) c = c == ',' ? '.' : c;
    return std::stod(text);
  };
  const double shift = number(field(rows.back(), 3)) + 10.0;
  std::string text = header;
  for (const std::string& row : rows) text += row + "\r\n";
  for (const std::string& row : rows) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", number(field(row, 3)) + shift);
    std::string shifted = time;
    for (char& c : shifted) c = c == '.' ? ',' : c;
    text += std::to_string(std::stoi(field(row, 0)) + static_cast<int>(rows.size())) + ";" +
            std::to_string(std::stoi(field(row, 1)) + 6) + ";" + field(row, 2) + ";" + shifted +
            ";" + field(row, 4) + ";" + field(row, 5) + "\r\n";
  }
  WriteFile(file, text);
}

struct SeriesFixture {
  ScratchDirectory dir;
  SeriesFixture() {
    WriteTwoCycleExport("export.csv");
    const auto prepare = RunProgram(CELLFIT_PREPARE_PROGRAM, {"export.csv", "--all-cycles", "S"});
    EXPECT_EQ(prepare.status, 0) << prepare.output;
  }
  cellfit::testing::ProgramResult Fit() const {
    return RunProgram(CELLFIT_PROGRAM, {"--least-squares", "--series", "S/cycle-001", "S/cycle-002",
                                        "--starts", "2", "--no-intervals"});
  }
};

// The field `name` of the row of cycle `cycle` (1-based) in "Series.csv".
std::string SeriesField(int cycle, const std::string& name) {
  std::istringstream in(ReadFile("Series.csv"));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string f; std::getline(split, f, ',');) fields.push_back(f);
    rows.push_back(fields);
  }
  if (rows.size() <= static_cast<std::size_t>(cycle)) return "(no row)";
  for (std::size_t k = 0; k < rows[0].size(); ++k) {
    if (rows[0][k] == name) return rows[static_cast<std::size_t>(cycle)][k];
  }
  return "(no column)";
}

TEST(SeriesFromPrepared, FitsEachCycleWithItsOwnInputsFromTheParentDirectory) {
  SeriesFixture s;
  ASSERT_FALSE(fs::exists("bounds.txt"));  // nothing to fall back on: the cycles' own are used
  // Cycle 2's own bounds hold R at 0.25 ohm; cycle 1 keeps the bundled ones.
  WriteFile("S/cycle-002/bounds.txt", "5\n8 16\n8 16\n1.0 1.6\n17 23\n0.25 0.25\n");
  const auto run = s.Fit();
  ASSERT_NE(run.status, 1) << run.output;
  EXPECT_EQ(run.output.find("of the working directory"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("(k_a, k_c and D in model units)"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("m/s"), std::string::npos) << run.output;
  for (int cycle : {1, 2}) {
    EXPECT_NE(SeriesField(cycle, "status"), "no fit") << cycle;
    EXPECT_EQ(SeriesField(cycle, "directory"), "S/cycle-00" + std::to_string(cycle));
  }
  EXPECT_EQ(SeriesField(2, "R"), "0.25");
  EXPECT_NE(SeriesField(1, "R"), "0.25");
}

TEST(SeriesFromPrepared, AFileTheCycleLacksComesFromTheWorkingDirectoryOrNamesTheRule) {
  struct Case {
    const char* name;
    bool working_directory_has_it;
    const char* message;
  };
  const Case cases[] = {
      {"from the working directory", true,
       "S/cycle-002: guess.txt of the working directory (the cycle's directory has none)"},
      {"in neither", false,
       "S/cycle-002: there is no guess.txt in it, nor in the working directory "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeriesFixture s;
    fs::remove("S/cycle-002/guess.txt");
    if (c.working_directory_has_it) fs::copy("S/cycle-001/guess.txt", "guess.txt");
    const auto run = s.Fit();
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    if (c.working_directory_has_it) {
      EXPECT_NE(run.status, 1) << run.output;
      EXPECT_NE(SeriesField(2, "status"), "no fit");
    } else {
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_NE(run.output.find("takes any of them its directory lacks from the working directory"),
                std::string::npos)
          << run.output;
      EXPECT_FALSE(fs::exists("Series.csv"));
    }
  }
}

}  // namespace
