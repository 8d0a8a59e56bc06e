// cellfit-report as a view of the fit's result: the same statistics, intervals, verdicts and
// diagnostics as the fit's console and report, the design's present row the fit's table; and
// the hostile working directories it must refuse or survive without harm.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::Words;
using cellfit::testing::WriteFile;

// A FIFO or a device must never be waited on: a run that hangs ends here with status 124.
const cellfit::testing::RunOptions kBounded{"timeout 60", true};

// The part of a console output from the statistics to the line before `until`.
std::string Assessment(const std::string& output, const std::string& until) {
  const std::size_t from = output.find("Gauss-Newton statistics");
  const std::size_t to = output.find(until, from);
  EXPECT_NE(from, std::string::npos) << output;
  EXPECT_NE(to, std::string::npos) << output;
  return from == std::string::npos || to == std::string::npos ? "" : output.substr(from, to - from);
}

// A joint fit with a design: the report prints the fit's own assessment, word for word; the
// report file holds the same standard errors as the parameters, and the design's row of the
// present experiments is that table, not a second computation.
TEST(ReportView, TheViewsOfOneFitAgree) {
  ScratchDirectory dir;
  cellfit::testing::CopySharedInputs(dir.path());
  cellfit::testing::CopyExample(dir.path() / "slow");
  cellfit::testing::CopyExample(dir.path() / "fast", "flowcell-0.05A");
  const auto fit = RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 3 --jobs 2 "
                                                     "--experiment slow --experiment fast "
                                                     "--design 0.005,0.1"));
  ASSERT_NE(fit.status, 1) << fit.output;
  const auto report =
      RunProgram(CELLFIT_REPORT_PROGRAM, Words("--experiment slow --experiment fast"), kBounded);
  ASSERT_EQ(report.status, 0) << report.output;
  EXPECT_NE(report.output.find("\"Estimation report.json\" belongs to this result"),
            std::string::npos)
      << report.output;
  EXPECT_EQ(Assessment(report.output, "\nWrote "), Assessment(fit.output, "\nWrote "));

  const auto json = nlohmann::json::parse(ReadFile("Estimation report.json"));
  const auto& present = json["design"]["present"]["standard_error"];
  for (std::size_t j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    const auto& se = json["best"]["standard_error"][j];
    EXPECT_EQ(present[j], se);
    EXPECT_EQ(json["parameters"][j]["se_x"], se);
  }
  for (const char* file : {"Fit.csv", "Fit.gp"}) EXPECT_TRUE(fs::is_regular_file(file)) << file;
}

// After plain cellfit there is no report: the view computes the assessment once and says so.
TEST(ReportView, AfterAPlainRunTheAssessmentIsComputedAndSaidSo) {
  ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  const auto fit = RunProgram(CELLFIT_PROGRAM);
  ASSERT_EQ(fit.status, 0) << fit.output;
  const auto report = RunProgram(CELLFIT_REPORT_PROGRAM, {}, kBounded);
  ASSERT_EQ(report.status, 0) << report.output;
  EXPECT_NE(report.output.find("No \"Estimation report.json\" (plain cellfit writes none): the "
                               "statistics, intervals and diagnostics below are computed now"),
            std::string::npos)
      << report.output;
  EXPECT_NE(report.output.find("95 % profile-likelihood intervals"), std::string::npos);
}

// The hostile working directories: each ends as promised, with the victim of a link untouched
// and no "Wrote" for what was not written.
TEST(ReportView, HostileWorkingDirectories) {
  const std::string estimate =
      " Objective Function:   1.0E-005\n Optimized Variables: \n"
      " Rate constant at anode:  1.0E-005\n"
      " Rate constant at cathode:  6.1E-006\n"
      " Formal potential:   %E0%\n"
      " Diffusion coefficient of protons:  2.06E-009\n"
      " Cell resistance excluding the membrane:  0.3\n";
  const auto with_e0 = [&](const std::string& e0) {
    std::string text = estimate;
    text.replace(text.find("%E0%"), 4, e0);
    return text;
  };
  const struct {
    const char* name;
    std::function<void()> plant;
    int status;
    const char* said;
  } kCases[] = {
      {"a link planted at Fit.csv", [] { fs::create_symlink("victim", "Fit.csv"); }, 0,
       "Wrote Fit.csv, Fit.gp"},
      {"a link planted at Fit.gp", [] { fs::create_symlink("victim", "Fit.gp"); }, 0,
       "Wrote Fit.csv, Fit.gp"},
      {"a FIFO as the report", [] { ASSERT_EQ(::mkfifo("Estimation report.json", 0600), 0); }, 1,
       "Estimation report.json: is a FIFO"},
      {"a FIFO as the result file",
       [] {
         fs::remove("Estimated parameters.csv");
         ASSERT_EQ(::mkfifo("Estimated parameters.csv", 0600), 0);
       },
       1, "Estimated parameters.csv: is a FIFO"},
      {"the result file a link to /dev/zero",
       [] {
         fs::remove("Estimated parameters.csv");
         fs::create_symlink("/dev/zero", "Estimated parameters.csv");
       },
       1, "Estimated parameters.csv: is a"},
      {"a directory under the name Fit.csv", [] { fs::create_directory("Fit.csv"); }, 1, "Fit.csv"},
      {"a directory under the name Fit.gp", [] { fs::create_directory("Fit.gp"); }, 1, "Fit.gp"},
      {"an estimate whose cycle cannot be simulated",
       [&] { WriteFile("Estimated parameters.csv", with_e0("9.0")); }, 1,
       "cannot be simulated at the estimate: step "},
      {"a rate constant that is not positive",
       [&] {
         std::string text = with_e0("1.35");
         text.replace(text.find("1.0E-005\n Rate constant at cathode"), 8, "-1.0E-05");
         WriteFile("Estimated parameters.csv", text);
       },
       1, "Estimated parameters.csv: line 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    cellfit::testing::CopyExample(dir.path());
    WriteFile("Estimated parameters.csv", with_e0("1.35"));
    WriteFile("victim", "victim\n");
    c.plant();
    const auto report = RunProgram(CELLFIT_REPORT_PROGRAM, {}, kBounded);
    EXPECT_EQ(report.status, c.status) << report.output;
    EXPECT_NE(report.output.find(c.said), std::string::npos) << report.output;
    EXPECT_EQ(ReadFile("victim"), "victim\n");
    if (c.status != 0) {
      EXPECT_EQ(report.output.find("Wrote"), std::string::npos) << report.output;
      EXPECT_FALSE(fs::is_regular_file("Fit.gp") && fs::is_regular_file("Fit.csv"));
    } else {
      EXPECT_FALSE(fs::is_symlink("Fit.csv"));
      EXPECT_FALSE(fs::is_symlink("Fit.gp"));
    }
  }
}

// Each format is a valid file of its kind (a PNG by its signature, an SVG that parses, a PDF
// that pdftoppm reads), the waterfall of the starts beside them; and a record beyond a step's
// end, compared with the step's last voltage, is marked as such in Fit.csv and the figure: the
// 0.05 A example charges to 1.7 V well before its last record, the 0.02 A one at it.
TEST(ReportView, FiguresInEveryFormatAndRecordsBeyondAStepsEndMarked) {
  const std::string kPngSignature = "\x89PNG\r\n\x1a\n";
  ScratchDirectory dir;
  cellfit::testing::CopySharedInputs(dir.path());
  cellfit::testing::CopyExample(dir.path() / "slow");
  cellfit::testing::CopyExample(dir.path() / "fast", "flowcell-0.05A");
  const auto fit = RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 3 --jobs 2 "
                                                     "--no-intervals --experiment slow "
                                                     "--experiment fast"));
  ASSERT_NE(fit.status, 1) << fit.output;
  const auto report =
      RunProgram(CELLFIT_REPORT_PROGRAM,
                 Words("--experiment slow --experiment fast --format png,svg,pdf"), kBounded);
  ASSERT_EQ(report.status, 0) << report.output;
  EXPECT_NE(report.output.find("Wrote Fit.csv, Fit.gp, Fit.png, Fit.svg, Fit.pdf, Waterfall.gp "
                               "and Waterfall.png."),
            std::string::npos)
      << report.output;
  EXPECT_EQ(ReadFile("Fit.png").substr(0, 8), kPngSignature);
  EXPECT_EQ(ReadFile("Waterfall.png").substr(0, 8), kPngSignature);
  EXPECT_EQ(std::system("xmllint --noout Fit.svg"), 0);
  EXPECT_EQ(std::system("pdftoppm -r 20 -png Fit.pdf page > /dev/null 2>&1"), 0);
  EXPECT_TRUE(fs::is_regular_file("page-1.png"));

  // Records beyond the charge's end: none of the slow experiment, a contiguous tail of the
  // fast one.
  std::istringstream csv(ReadFile("Fit.csv"));
  std::string line;
  std::getline(csv, line);
  ASSERT_EQ(line.substr(line.size() - 38), "charge_beyond_end,discharge_beyond_end");
  int beyond[3] = {0, 0, 0};
  bool tail = true;
  for (int previous = 0; std::getline(csv, line);) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    if (cells.size() < 12 || cells[10].empty()) continue;
    const int experiment = std::stoi(cells[0]);
    const int flag = std::stoi(cells[10]);
    beyond[experiment] += flag;
    if (experiment == 2 && previous == 1 && flag == 0) tail = false;
    previous = experiment == 2 ? flag : 0;
  }
  EXPECT_EQ(beyond[1], 0);
  EXPECT_GT(beyond[2], 10);
  EXPECT_TRUE(tail);
  EXPECT_NE(ReadFile("Fit.gp").find("after the step's end"), std::string::npos);
}

// The profiles' figure after a fit with intervals: with 1 mV of noise each panel draws the
// held fits the report holds (its data inline in Profiles.gp, a line per point); noise-free,
// where every interval closes to the estimate, each panel says so instead of drawing rounding
// noise.
TEST(ReportView, ProfilesDrawTheReportsPointsOrSayThatTheDataAreNoiseFree) {
  for (const bool noisy : {true, false}) {
    SCOPED_TRACE(noisy ? "1 mV of noise" : "noise-free");
    ScratchDirectory dir;
    cellfit::testing::CopyExample(dir.path());
    if (noisy) {
      std::istringstream in(ReadFile("Voltage data.txt"));
      std::string count;
      std::getline(in, count);
      std::string text = count + "\n";
      std::mt19937_64 engine(5);
      std::normal_distribution<double> normal(0.0, 1e-3);
      char line[96];
      for (double charge = 0.0, discharge = 0.0; in >> charge >> discharge;) {
        std::snprintf(line, sizeof line, "%.17g %.17g\n", charge + normal(engine),
                      discharge + normal(engine));
        text += line;
      }
      WriteFile("Voltage data.txt", text);
    }
    const auto fit = RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 2 --jobs 2"));
    ASSERT_EQ(fit.status, 0) << fit.output;
    const auto report = RunProgram(CELLFIT_REPORT_PROGRAM, {}, kBounded);
    ASSERT_EQ(report.status, 0) << report.output;
    EXPECT_NE(report.output.find("Profiles.gp and Profiles.png."), std::string::npos)
        << report.output;
    EXPECT_EQ(ReadFile("Profiles.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    const std::string script = ReadFile("Profiles.gp");
    const auto json = nlohmann::json::parse(ReadFile("Estimation report.json"));
    int said = 0;
    for (std::size_t at = 0; (at = script.find("noise-free", at)) != std::string::npos; ++at)
      ++said;
    EXPECT_EQ(said, noisy ? 0 : 5);
    for (int j = 0; j < 5; ++j) {
      const std::string begin = "$profile" + std::to_string(j) + " << EOD\n";
      const std::size_t from = script.find(begin);
      ASSERT_NE(from, std::string::npos);
      const std::size_t to = script.find("EOD\n", from + begin.size());
      std::istringstream block(script.substr(from + begin.size(), to - from - begin.size()));
      std::size_t points = 0;
      for (std::string row; std::getline(block, row);) points += !row.empty();
      EXPECT_EQ(points, json["parameters"][static_cast<std::size_t>(j)]["profile"].size());
    }
  }
}

// Series.csv as cellfit writes it for a directory whose name holds a comma, a quote and a line
// end: the report reads the quoted field whole.
TEST(ReportView, SeriesCsvIsReadAsCsv) {
  ScratchDirectory dir;
  std::string header = "cycle,directory";
  for (const char* p : {"k_a", "k_c", "E0", "D", "R"}) {
    header += std::string(",") + p + "," + p + "_low," + p + "_high";
  }
  header += ",rmse_charge_mV,rmse_discharge_mV,status,failure\n";
  const std::string values = ",1e-05,,,6e-06,,,1.35,1.34,1.36,2e-09,,,0.3,,,0.5,0.6,converged,";
  WriteFile("Series.csv",
            header + "1,\"run \"\"a\"\",\nnext\"" + values + "\n2,plain" + values + "\n");
  const auto report = RunProgram(CELLFIT_REPORT_PROGRAM, {"--series"}, kBounded);
  EXPECT_EQ(report.status, 0) << report.output;
  EXPECT_NE(report.output.find("run \"a\",\nnext"), std::string::npos) << report.output;
  EXPECT_NE(report.output.find("plain"), std::string::npos) << report.output;
  EXPECT_TRUE(fs::is_regular_file("Series.gp"));
}

}  // namespace
