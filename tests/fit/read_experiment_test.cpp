// cellfit::read_experiment: an experiment directory read as the command line reads it, and
// refused with the very report the command line prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "cellfit/fit.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

TEST(ReadExperiment, ReadsTheBundledExample) {
  const cellfit::Experiment e = cellfit::read_experiment(cellfit::testing::ExampleDirectory());
  EXPECT_EQ(e.directory, cellfit::testing::ExampleDirectory().string());
  EXPECT_EQ(e.current, 0.02);
  EXPECT_EQ(e.charge_interval, 21.0);
  EXPECT_EQ(e.discharge_interval, 23.0);
  EXPECT_EQ(e.outputs, 196);
  ASSERT_EQ(e.charge.size(), 196u);
  ASSERT_EQ(e.discharge.size(), 196u);
  EXPECT_FALSE(e.protocol);
  EXPECT_TRUE(e.notices.empty());
}

// A discharge column that ends in zeros is padding: the record keeps its column's last
// voltage, and the notice the command line prints comes with the experiment.
TEST(ReadExperiment, ZeroPaddingBecomesTheLastVoltageWithANotice) {
  ScratchDirectory dir;
  fs::create_directory("padded");
  WriteFile("padded/Voltage data.txt", "4\n1.5 1.4\n1.6 1.3\n1.7 0\n1.7 0\n");
  WriteFile("padded/Experimental conditions.txt", "0.02\n21\n23\n4\n");
  const cellfit::Experiment e = cellfit::read_experiment("padded");
  EXPECT_EQ(e.discharge, (std::vector<double>{1.4, 1.3, 1.3, 1.3}));
  ASSERT_EQ(e.notices.size(), 1u);
  EXPECT_NE(e.notices[0].find("padded/Voltage data.txt: 2 records of column 2"), std::string::npos)
      << e.notices[0];
}

struct RefusedCase {
  const char* name;
  const char* file;     // written in the directory "e" before the read; nullptr: none
  const char* content;  // nullptr removes the file
  const char* directory;
  const char* message;  // a part of what()
};

const RefusedCase kRefused[] = {
    {"missing_directory", nullptr, nullptr, "gone", "the experiment directory gone does not exist"},
    {"not_a_directory", nullptr, nullptr, "bounds.txt",
     "the experiment directory bounds.txt is not a directory"},
    {"missing_file", "Voltage data.txt", nullptr, "e", "cannot open Voltage data.txt in e (/"},
    {"bad_record", "Voltage data.txt", "3\n1.5 1.4\n1e8 1.3\n1.7 1.2\n", "e",
     "e/Voltage data.txt: record 2, column 1 (charge)"},
    {"bad_count", "Voltage data.txt", "2\n1.5 1.4\n1.6 1.3\n", "e",
     "e/Voltage data.txt: the record count is 2"},
    {"bad_condition", "Experimental conditions.txt", "0\n9\n9.25\n196\n", "e",
     "e/Experimental conditions.txt: the applied current is 0"},
};

// Each refusal is std::invalid_argument whose what() is the report cellfit prints after
// "Fatal input error: " for the same directory.
TEST(ReadExperiment, RefusesAsTheCommandLineDoes) {
  for (const RefusedCase& c : kRefused) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    cellfit::testing::CopySharedInputs(".");
    fs::create_directory("e");
    for (const char* name : {"Voltage data.txt", "Experimental conditions.txt"}) {
      fs::copy(cellfit::testing::ExampleDirectory() / name, fs::path("e") / name);
    }
    if (c.file != nullptr) {
      const fs::path file = fs::path("e") / c.file;
      if (c.content == nullptr) {
        fs::remove(file);
      } else {
        WriteFile(file, c.content);
      }
    }
    std::string message;
    try {
      cellfit::read_experiment(c.directory);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      message = error.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    const auto run = RunProgram(CELLFIT_PROGRAM, {"--least-squares", "--experiment", c.directory});
    EXPECT_EQ(run.status, 1) << run.output;
    // The text layer ends its lines with CR LF.
    EXPECT_NE(run.output.find(" Fatal input error: " + message + "\r\n"), std::string::npos)
        << run.output;
  }
}

}  // namespace
