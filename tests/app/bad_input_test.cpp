// Runs the built cellfit on a table of broken working directories, each made from the bundled
// example with one input file damaged. Every run must end with exit status 1 and a report
// naming the damaged file, leave an existing "Estimated parameters.csv" as it was and leave no
// transfer file behind. Under the sanitizer build a crash or a leak fails the run as well.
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
using cellfit::testing::WriteFile;

enum class Damage {
  missing,
  directory,
  empty,
  truncated,
  garbage_token,
  too_large,
  binary_junk,
  replaced
};

struct BadInputCase {
  const char* name;
  const char* file;
  Damage damage;
  const char* replacement = "";  // the whole new content for Damage::replaced
  const char* message = "";      // a part of the report besides the file name
};

void PrintTo(const BadInputCase& c, std::ostream* out) {
  *out << c.name;
}

// Applies the damage to a copy of the example's file in the current directory.
void ApplyDamage(const BadInputCase& c) {
  const std::string original = ReadFile(c.file);
  switch (c.damage) {
    case Damage::missing:
      fs::remove(c.file);
      break;
    case Damage::directory:
      fs::remove(c.file);
      fs::create_directory(c.file);
      break;
    case Damage::empty:
      WriteFile(c.file, "");
      break;
    case Damage::truncated: {
      // Cut inside a record: through the middle of the last complete line's first value.
      std::string cut = original.substr(0, original.size() * 3 / 5);
      while (!cut.empty() && (cut.back() == '\n' || cut.back() == ' ')) cut.pop_back();
      const std::size_t line_start = cut.rfind('\n');
      cut = cut.substr(0, line_start == std::string::npos ? 0 : line_start + 1);
      WriteFile(c.file, cut + "1.");
      break;
    }
    case Damage::garbage_token:
      WriteFile(c.file, "abc\n" + original);
      break;
    case Damage::too_large:
      WriteFile(c.file, "1.0e999\n" + original);
      break;
    case Damage::binary_junk:
      WriteFile(c.file, std::string("\x7f"
                                    "ELF\x02\x01\x01\x00\x00\x00\xff\xfe\x10\x80",
                                    14));
      break;
    case Damage::replaced:
      WriteFile(c.file, c.replacement);
      break;
  }
}

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, EndsWithStatusOneNamingTheFile) {
  const BadInputCase& c = GetParam();
  ScratchDirectory dir;
  CopyExample(dir.path());
  ApplyDamage(c);
  WriteFile("Estimated parameters.csv", "previous result\r\n");

  const auto run = RunProgram(CELLFIT_PROGRAM);

  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(c.file), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Optimal solution found"), std::string::npos);
  EXPECT_EQ(ReadFile("Estimated parameters.csv"), "previous result\r\n");
  EXPECT_FALSE(fs::exists("ICsCV.txt"));
  EXPECT_FALSE(fs::exists("ICs11.txt"));
}

// The integer or value that sits on the line the case replaces is named in the case.
const BadInputCase kCases[] = {
    {"voltage_missing", "Voltage data.txt", Damage::missing, "", "no such file or directory"},
    {"voltage_directory", "Voltage data.txt", Damage::directory, "", "is a directory"},
    {"voltage_empty", "Voltage data.txt", Damage::empty},
    {"voltage_truncated", "Voltage data.txt", Damage::truncated},
    {"voltage_garbage", "Voltage data.txt", Damage::garbage_token},
    {"voltage_too_large", "Voltage data.txt", Damage::too_large},
    {"voltage_junk", "Voltage data.txt", Damage::binary_junk},
    {"voltage_count_too_high", "Voltage data.txt", Damage::replaced, "500\n1 1\n"},
    {"voltage_count_negative", "Voltage data.txt", Damage::replaced, "-3\n"},
    {"voltage_record_garbage", "Voltage data.txt", Damage::replaced, "3\n1 1\n1 1x\n1 1\n",
     "syntax error, unit 76, file Voltage data.txt, line 3, column 3"},
    {"voltage_count_fraction", "Voltage data.txt", Damage::replaced,
     "3.5\n1.5 1.4\n1.6 1.3\n1.7 1.2\n", "not a whole number"},
    // A value in mV, a typo and an overflow of the criterion: each outweighs the whole fit.
    {"voltage_wild", "Voltage data.txt", Damage::replaced, "3\n1.5 1.4\n1e8 1.3\n1.7 1.2\n",
     "record 2, column 1 (charge): the measured voltage is 1e+08"},
    {"voltage_millivolts", "Voltage data.txt", Damage::replaced, "3\n1.5 1.4\n1.6 1300\n1.7 1.2\n",
     "record 2, column 2"},
    {"voltage_overflowing", "Voltage data.txt", Damage::replaced,
     "3\n1.5 1.4\n1.6 1e155\n1.7 1.2\n", "1e+155"},
    {"voltage_negative", "Voltage data.txt", Damage::replaced, "3\n1.5 1.4\n1.6 -1.3\n1.7 1.2\n",
     "record 2, column 2"},
    {"voltage_zero_inside", "Voltage data.txt", Damage::replaced, "3\n1.5 1.4\n0 1.3\n1.7 1.2\n",
     "record 2, column 1 (charge): the measured voltage is 0"},
    {"voltage_only_zeros", "Voltage data.txt", Damage::replaced, "3\n1.5 0\n1.6 0\n1.7 0\n",
     "column 2 (discharge) holds no measured voltage"},
    {"bounds_missing", "bounds.txt", Damage::missing},
    {"bounds_empty", "bounds.txt", Damage::empty},
    {"bounds_truncated", "bounds.txt", Damage::truncated},
    {"bounds_garbage", "bounds.txt", Damage::garbage_token},
    {"bounds_junk", "bounds.txt", Damage::binary_junk},
    {"bounds_count", "bounds.txt", Damage::replaced, "7\n"},
    {"bounds_too_large", "bounds.txt", Damage::replaced, "5\n8 1e999\n"},
    {"bounds_crossed", "bounds.txt", Damage::replaced, "5\n8 16\n16 8\n1 1.6\n17 23\n0 1\n"},
    {"bounds_count_fraction", "bounds.txt", Damage::replaced,
     "5.5\n8 16\n8 16\n1 1.6\n17 23\n0 1\n", "not a whole number"},
    {"bounds_interval_not_finite", "bounds.txt", Damage::replaced,
     "5\n8 16\n8 16\n1 1.6\n17 23\n-1e308 1e308\n", "of parameter 5"},
    {"guess_missing", "guess.txt", Damage::missing},
    {"guess_empty", "guess.txt", Damage::empty},
    {"guess_truncated", "guess.txt", Damage::truncated},
    {"guess_garbage", "guess.txt", Damage::garbage_token},
    {"guess_too_large", "guess.txt", Damage::too_large},
    {"guess_junk", "guess.txt", Damage::binary_junk},
    {"daeinput_missing", "daeinput.txt", Damage::missing},
    {"daeinput_empty", "daeinput.txt", Damage::empty},
    {"daeinput_truncated", "daeinput.txt", Damage::truncated},
    {"daeinput_garbage", "daeinput.txt", Damage::garbage_token},
    {"daeinput_junk", "daeinput.txt", Damage::binary_junk},
    {"daeinput_five_differential", "daeinput.txt", Damage::replaced, "5\n1\n1e-8\n1e-10\n"},
    {"daeinput_two_algebraic", "daeinput.txt", Damage::replaced, "6\n2\n1e-8\n1e-10\n"},
    {"daeinput_too_large", "daeinput.txt", Damage::replaced, "6\n1\n1e999\n1e-10\n"},
    {"daeinput_count_fraction", "daeinput.txt", Damage::replaced, "6.5\n1\n1e-8\n1e-10\n",
     "not a whole number"},
    // Tolerances no simulation can work with.
    {"daeinput_negative_rtol", "daeinput.txt", Damage::replaced, "6\n1\n-1e-8\n1e-10\n",
     "the relative tolerance is -1e-08"},
    {"daeinput_negative_atol", "daeinput.txt", Damage::replaced, "6\n1\n1e-8\n-1e-10\n",
     "the absolute tolerance is -1e-10"},
    {"daeinput_both_zero", "daeinput.txt", Damage::replaced, "6\n1\n0\n0\n",
     "at least one of them must be positive"},
    {"daeinput_rtol_huge", "daeinput.txt", Damage::replaced, "6\n1\n1e300\n1e-10\n",
     "it must be below 1"},
    // Valid values that no step can meet: the cycle fails at the guess, and the run stops
    // there with the step and the integrator's code.
    {"daeinput_unreachable", "daeinput.txt", Damage::replaced, "6\n1\n1e-20\n1e-20\n",
     "step 1 (charge) failed at its output 1 (t = 0 s) with integrator code"},
    {"conditions_missing", "Experimental conditions.txt", Damage::missing},
    {"conditions_empty", "Experimental conditions.txt", Damage::empty},
    {"conditions_truncated", "Experimental conditions.txt", Damage::truncated},
    {"conditions_garbage", "Experimental conditions.txt", Damage::garbage_token},
    {"conditions_too_large", "Experimental conditions.txt", Damage::too_large},
    {"conditions_junk", "Experimental conditions.txt", Damage::binary_junk},
    {"conditions_no_outputs", "Experimental conditions.txt", Damage::replaced, "0.02\n21\n23\n0\n"},
    {"conditions_output_count_fraction", "Experimental conditions.txt", Damage::replaced,
     "0.02\n21\n23\n195.5\n", "not a whole number"},
    {"conditions_no_current", "Experimental conditions.txt", Damage::replaced, "0\n21\n23\n196\n",
     "the applied current is 0"},
    {"conditions_zero_interval", "Experimental conditions.txt", Damage::replaced,
     "0.02\n0\n23\n196\n", "the output interval of charge and hold is 0"},
    {"conditions_negative_interval", "Experimental conditions.txt", Damage::replaced,
     "0.02\n21\n-23\n196\n", "the output interval of discharge is -23"},
    {"conditions_more_outputs_than_records", "Experimental conditions.txt", Damage::replaced,
     "0.02\n21\n23\n197\n"},
};

INSTANTIATE_TEST_SUITE_P(BrokenWorkingDirectories, BadInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadInputCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// 20 mA typed as 20 A: the charge cannot follow that current from the guess. The report names
// the current as the likely cause in the words of the least-squares run, not only the guess and
// the tolerances, which are fine.
TEST(UnsimulableGuess, ACurrentInMilliamperesWrittenInAmperesIsTheLikelyCause) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  WriteFile("Experimental conditions.txt", "20\n21\n23\n196\n");
  const auto run = RunProgram(CELLFIT_PROGRAM);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("with integrator code -1. Likely cause: the current 20 A is far beyond "
                            "the model's scale (its examples run at 0.01 to 0.05 A), perhaps a "
                            "current in mA written in A. Check the guess"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists("Estimated parameters.csv"));
}

}  // namespace
