// The built cellfit with "Protocol.txt" in the working directory: the specified run ignores it
// and stays byte-identical; the least-squares mode reads it, says what it fits, and refuses a
// bad one naming the file and the line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::CopyExample;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::Words;
using cellfit::testing::WriteFile;

TEST(ProtocolCli, TheSpecifiedRunIgnoresTheProtocol) {
  const fs::path golden = fs::path(CELLFIT_SOURCE_DIR) / "tests" / "app" / "golden";
  for (const char* protocol : {"hold_end_current 0.001\nrest before_discharge 600 1\n600 1.6\n",
                               "not a protocol at all\n"}) {
    SCOPED_TRACE(protocol);
    ScratchDirectory dir;
    CopyExample(dir.path());
    WriteFile("Protocol.txt", protocol);
    const auto run = RunProgram(CELLFIT_PROGRAM);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, ReadFile(golden / "example-console.txt"));
    EXPECT_EQ(ReadFile("Estimated parameters.csv"),
              ReadFile(golden / "example-estimated-parameters.csv"));
  }
}

TEST(ProtocolCli, LeastSquaresReadsTheProtocol) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  WriteFile("Protocol.txt",
            "rest before_charge 60 1\n60 0.92\nhold_end_current 1e-3\n"
            "rest after_discharge 60 1\n60 0.95\n");
  auto run =
      RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 1 --jobs 1 --no-intervals"));
  // The example was simulated with the specified hold: the fit runs, and says what it fits.
  EXPECT_NE(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Protocol.txt: the cycle as measured: charge to 1.7 V, hold until "
                            "0.001 A, discharge to 0.8 V"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Protocol.txt: the rest before the charge (60 s, 1 records) is not "
                            "simulated"),
            std::string::npos);

  // The rest's record joins the residuals, and the report says how it fits.
  EXPECT_NE(run.output.find(" of 393 residuals used"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("mV (1 records)"), std::string::npos);
  EXPECT_NE(ReadFile("Estimation report.json").find("\"rest_records\": 1"), std::string::npos);

  WriteFile("Estimated parameters.csv", "previous result\r\n");
  WriteFile("Protocol.txt", "# measured\nhold_end_current 1e-3 A\n");
  run = RunProgram(CELLFIT_PROGRAM, Words("--least-squares --starts 1 --jobs 1 --no-intervals"));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("Protocol.txt: line 2: hold_end_current takes 1 value, the line has 2"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(ReadFile("Estimated parameters.csv"), "previous result\r\n");
}

}  // namespace
