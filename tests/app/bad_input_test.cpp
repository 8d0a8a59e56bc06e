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
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

const fs::path kExample = fs::path(CELLFIT_SOURCE_DIR) / "examples" / "flowcell";

enum class Damage { missing, empty, truncated, garbage_token, too_large, binary_junk, replaced };

struct BadInputCase {
  const char* name;
  const char* file;
  Damage damage;
  const char* replacement = "";  // the whole new content for Damage::replaced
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
  fs::copy(kExample, dir.path(), fs::copy_options::recursive);
  ApplyDamage(c);
  WriteFile("Estimated parameters.csv", "previous result\r\n");

  const auto run = RunProgram(CELLFIT_PROGRAM);

  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(c.file), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Optimal solution found"), std::string::npos);
  EXPECT_EQ(ReadFile("Estimated parameters.csv"), "previous result\r\n");
  EXPECT_FALSE(fs::exists("ICsCV.txt"));
  EXPECT_FALSE(fs::exists("ICs11.txt"));
}

// The integer or value that sits on the line the case replaces is named in the case.
const BadInputCase kCases[] = {
    {"voltage_missing", "Voltage data.txt", Damage::missing},
    {"voltage_empty", "Voltage data.txt", Damage::empty},
    {"voltage_truncated", "Voltage data.txt", Damage::truncated},
    {"voltage_garbage", "Voltage data.txt", Damage::garbage_token},
    {"voltage_too_large", "Voltage data.txt", Damage::too_large},
    {"voltage_junk", "Voltage data.txt", Damage::binary_junk},
    {"voltage_count_too_high", "Voltage data.txt", Damage::replaced, "500\n1 1\n"},
    {"voltage_count_negative", "Voltage data.txt", Damage::replaced, "-3\n"},
    {"voltage_record_garbage", "Voltage data.txt", Damage::replaced, "3\n1 1\n1 1x\n1 1\n"},
    {"bounds_missing", "bounds.txt", Damage::missing},
    {"bounds_empty", "bounds.txt", Damage::empty},
    {"bounds_truncated", "bounds.txt", Damage::truncated},
    {"bounds_garbage", "bounds.txt", Damage::garbage_token},
    {"bounds_junk", "bounds.txt", Damage::binary_junk},
    {"bounds_count", "bounds.txt", Damage::replaced, "7\n"},
    {"bounds_too_large", "bounds.txt", Damage::replaced, "5\n8 1e999\n"},
    {"bounds_crossed", "bounds.txt", Damage::replaced, "5\n8 16\n16 8\n1 1.6\n17 23\n0 1\n"},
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
    {"conditions_missing", "Experimental conditions.txt", Damage::missing},
    {"conditions_empty", "Experimental conditions.txt", Damage::empty},
    {"conditions_truncated", "Experimental conditions.txt", Damage::truncated},
    {"conditions_garbage", "Experimental conditions.txt", Damage::garbage_token},
    {"conditions_too_large", "Experimental conditions.txt", Damage::too_large},
    {"conditions_junk", "Experimental conditions.txt", Damage::binary_junk},
    {"conditions_no_outputs", "Experimental conditions.txt", Damage::replaced, "0.02\n21\n23\n0\n"},
    {"conditions_more_outputs_than_records", "Experimental conditions.txt", Damage::replaced,
     "0.02\n21\n23\n197\n"},
};

INSTANTIATE_TEST_SUITE_P(BrokenWorkingDirectories, BadInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadInputCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
