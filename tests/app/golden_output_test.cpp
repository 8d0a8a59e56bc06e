// The bundled example's run is the program's reference behaviour: its console output and
// result file must not change by one byte. The expected files were written by the program
// itself; a change to them has to be deliberate, and its reason stated where it is committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;

TEST(GoldenOutput, BundledExampleIsByteIdentical) {
  const fs::path golden = fs::path(CELLFIT_SOURCE_DIR) / "tests" / "app" / "golden";
  ScratchDirectory dir;
  fs::copy(fs::path(CELLFIT_SOURCE_DIR) / "examples" / "flowcell", dir.path(),
           fs::copy_options::recursive);

  const auto run = RunProgram(CELLFIT_PROGRAM);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, ReadFile(golden / "example-console.txt"));
  EXPECT_EQ(ReadFile("Estimated parameters.csv"),
            ReadFile(golden / "example-estimated-parameters.csv"));
}

}  // namespace
