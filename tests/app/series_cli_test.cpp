// `cellfit --least-squares --series`: each cycle fitted on its own gives the row a separate
// fit of that cycle gives; a cycle that cannot be fitted gets its row and does not stop the
// series; cellfit-report --series plots the rows.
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

namespace fs = std::filesystem;
using cellfit::testing::CopyExample;
using cellfit::testing::ExampleDirectory;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::Words;
using cellfit::testing::WriteFile;

// The lines of "Series.csv", split at commas (the directories here hold none).
std::vector<std::vector<std::string>> SeriesRows() {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(ReadFile("Series.csv"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = line.find(',', start);
      fields.push_back(line.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    rows.push_back(fields);
  }
  return rows;
}

double ValueAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// Three cycles: the example at 0.02 A, at 0.05 A, and at 0.02 A with 0.2 mV of alternating
// noise on every voltage, so that its estimate is its own.
void MakeSeries() {
  cellfit::testing::CopySharedInputs(".");
  for (const char* dir : {"cycle-1", "cycle-3"}) {
    fs::create_directory(dir);
    for (const char* name : {"Voltage data.txt", "Experimental conditions.txt"}) {
      fs::copy(ExampleDirectory() / name, fs::path(dir) / name);
    }
  }
  CopyExample("cycle-2", "flowcell-0.05A");
  std::istringstream in(ReadFile("cycle-3/Voltage data.txt"));
  int records = 0;
  in >> records;
  std::string text = std::to_string(records) + "\n";
  for (int i = 0; i < records; ++i) {
    double charge = 0.0, discharge = 0.0;
    in >> charge >> discharge;
    const double noise = (i % 2 == 0 ? 2.0e-4 : -2.0e-4);
    char line[96];
    std::snprintf(line, sizeof line, "%.12g %.12g\n", charge + noise, discharge - noise);
    text += line;
  }
  WriteFile("cycle-3/Voltage data.txt", text);
}

TEST(SeriesCli, EachRowIsTheSeparateFitOfItsCycle) {
  ScratchDirectory dir;
  MakeSeries();
  const auto series =
      RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 4 --jobs 2 --no-intervals "
                                        "--series cycle-1 cycle-2 cycle-3"));
  ASSERT_EQ(series.status, 0) << series.output;
  const auto rows = SeriesRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "cycle");
  EXPECT_EQ(rows[0].size(), 21u);

  constexpr const char* kLabels[5] = {
      "Rate constant at anode:", "Rate constant at cathode:", "Formal potential:",
      "Diffusion coefficient of protons:", "Cell resistance excluding the membrane:"};
  for (int c = 1; c <= 3; ++c) {
    SCOPED_TRACE(c);
    const std::vector<std::string>& row = rows[static_cast<std::size_t>(c)];
    ASSERT_EQ(row.size(), 21u);
    EXPECT_EQ(row[1], "cycle-" + std::to_string(c));
    EXPECT_EQ(row[19], "converged");
    const auto separate = RunProgram(
        CELLFIT_PROGRAM,
        Words("--least-squares --starts 4 --jobs 2 --no-intervals --experiment " + row[1]));
    ASSERT_EQ(separate.status, 0) << separate.output;
    const std::string result = ReadFile("Estimated parameters.csv");
    for (int j = 0; j < 5; ++j) {
      const double expected = ValueAfter(result, kLabels[j]);
      const double actual = std::strtod(row[static_cast<std::size_t>(2 + 3 * j)].c_str(), nullptr);
      // Both fits end at the same minimum, each where its own last step stopped. The series
      // fit has one start more (the estimate before), so its path differs: on the noise-free
      // cycle 2 the two stop on the floor of the flat k_c-R valley (F of 1e-22 and 1e-24),
      // which leaves R free to a few 1e-7 (3e-7 apart here); on the noisy cycle 3 the
      // standard errors are 1e-5 relative and more.
      EXPECT_NEAR(actual, expected, 1e-6 * std::fabs(expected)) << kLabels[j];
      // Without intervals their columns are empty.
      EXPECT_EQ(row[static_cast<std::size_t>(3 + 3 * j)], "");
      EXPECT_EQ(row[static_cast<std::size_t>(4 + 3 * j)], "");
    }
    // The console gives four digits; a noise-free fit's RMSE is the rounding floor, a few
    // 1e-9 mV, whichever point of the minimum it stops at.
    const double rmse = std::strtod(row[17].c_str(), nullptr);
    EXPECT_NEAR(rmse, ValueAfter(separate.output, "RMSE: charge "), 1e-3 * rmse + 1e-6);
  }
}

TEST(SeriesCli, TheReportPlotsEachParameterAgainstTheCycle) {
  ScratchDirectory dir;
  WriteFile("Series.csv",
            "cycle,directory,k_a,k_a_low,k_a_high,k_c,k_c_low,k_c_high,E0,E0_low,E0_high,D,D_low,"
            "D_high,R,R_low,R_high,rmse_charge_mV,rmse_discharge_mV,status,failure\n"
            "1,\"a, first\",1e-05,9e-06,1.1e-05,6e-06,,,1.35,1.349,1.351,2e-09,,,0.3,0.2,0.4,0.5,"
            "0.5,converged,\n"
            "2,b,,,,,,,,,,,,,,,,,,no fit,\"The cycle cannot be simulated, so\"\n"
            "3,c,9e-06,,,5e-06,,,1.35,,,2e-09,,,0.4,,,0.5,0.5,not converged,\n");
  const auto run = RunProgram(CELLFIT_REPORT_PROGRAM, {"--series"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("no fit  b"), std::string::npos) << run.output;
  const std::string script = ReadFile("Series.gp");
  // The rows as gnuplot reads them: no interval is NaN, which leaves that error bar out.
  EXPECT_NE(script.find("1 1e-05 9e-06 1.1e-05 6e-06 NaN NaN 1.35 1.349 1.351"), std::string::npos)
      << script;
  EXPECT_NE(script.find("with yerrorbars"), std::string::npos);
  if (run.output.find("Wrote Series.png") != std::string::npos) {
    EXPECT_TRUE(fs::is_regular_file("Series.png"));
  }

  WriteFile("Series.csv", "cycle,directory\n1,a,2\n");
  EXPECT_EQ(RunProgram(CELLFIT_REPORT_PROGRAM, {"--series"}).status, 1);
}

TEST(SeriesCli, ACycleThatCannotBeFittedGetsItsRow) {
  ScratchDirectory dir;
  MakeSeries();
  // 5 A: the charge cannot start at the guess.
  WriteFile("cycle-2/Experimental conditions.txt", "5\n9\n9.25\n196\n");
  WriteFile("Series.csv", "previous\n");
  const auto run = RunProgram(
      CELLFIT_PROGRAM, Words("--least-squares --starts 1 --jobs 1 --series cycle-2 cycle-1"));
  EXPECT_EQ(run.status, 2) << run.output;
  const auto rows = SeriesRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][19], "no fit");
  EXPECT_NE(rows[1][20].find("cannot be simulated at the guess"), std::string::npos);
  EXPECT_EQ(rows[2][19], "converged");
  // The 95 % intervals of the fitted cycle hold its estimates.
  for (int j = 0; j < 5; ++j) {
    const auto at = static_cast<std::size_t>(2 + 3 * j);
    SCOPED_TRACE(rows[0][at]);
    ASSERT_FALSE(rows[2][at + 1].empty());
    EXPECT_LE(std::strtod(rows[2][at + 1].c_str(), nullptr),
              std::strtod(rows[2][at].c_str(), nullptr));
    EXPECT_GE(std::strtod(rows[2][at + 2].c_str(), nullptr),
              std::strtod(rows[2][at].c_str(), nullptr));
  }

  // An input error writes nothing.
  WriteFile("Series.csv", "previous\n");
  fs::remove("cycle-1/Voltage data.txt");
  EXPECT_EQ(RunProgram(CELLFIT_PROGRAM, Words("--least-squares --series cycle-2 cycle-1")).status,
            1);
  EXPECT_EQ(ReadFile("Series.csv"), "previous\n");
}

}  // namespace

namespace {

// A cycle that converges to a gross misfit (a decimal-comma record, read as 1 V and 5 V) gets
// its status, and the series ends with exit status 3, its file written; a cycle that cannot be
// fitted still ends it with 2.
TEST(SeriesCli, AGrossMisfitEndsTheSeriesWithStatusThree) {
  ScratchDirectory dir;
  MakeSeries();
  std::string data = ReadFile("cycle-3/Voltage data.txt");
  const std::size_t line = [&] {
    std::size_t at = 0;
    for (int k = 0; k < 100; ++k) at = data.find('\n', at) + 1;
    return at;
  }();
  data.replace(line, data.find('\n', line) - line, "1,5 1,4");
  WriteFile("cycle-3/Voltage data.txt", data);
  const std::string arguments = "--least-squares --starts 1 --jobs 1 --no-intervals --series ";
  const auto run = RunProgram(CELLFIT_PROGRAM, Words(arguments + "cycle-1 cycle-3"));
  EXPECT_EQ(run.status, 3) << run.output;
  const auto rows = SeriesRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][19], "converged");
  EXPECT_EQ(rows[2][19], "gross misfit");

  WriteFile("cycle-2/Experimental conditions.txt", "5\n9\n9.25\n196\n");
  EXPECT_EQ(RunProgram(CELLFIT_PROGRAM, Words(arguments + "cycle-2 cycle-3")).status, 2);
}

}  // namespace
