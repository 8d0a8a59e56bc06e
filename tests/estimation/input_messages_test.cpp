// The least-squares modes' reports about their input files: the directory named, no unit
// numbers, a decimal comma found and named as the likely cause.
#include "cellfit/least_squares/input_messages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::least_squares::find_decimal_commas;
using cellfit::least_squares::user_level_input_error;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

TEST(InputMessages, TextLayerReportsInTheUsersWords) {
  ScratchDirectory dir;
  // The test creates only the directory, not Voltage data.txt, because the report about that file
  // is passed in as text.
  fs::create_directory("exp");
  WriteFile("bounds.txt", "5\n8,0 16.0\n8 16\n1 1.6\n17 23\n0 1\n");
  WriteFile("guess.txt", "11.5\n12\n1.35\n20\n0.3\n");
  // The first two expected messages quote the absolute working directory, which is known only at
  // run time.
  const std::string here = fs::current_path().string();
  const std::vector<std::string> files = {"bounds.txt", "guess.txt", "exp/Voltage data.txt"};
  const struct {
    const char* report;
    std::string expected;
  } kCases[] = {
      {"cannot open file bounds.txt, unit 61: no such file or directory",
       "cannot open bounds.txt in the working directory " + here + ": no such file or directory"},
      {"cannot open file exp/Voltage data.txt, unit 76: is a directory",
       "cannot open Voltage data.txt in exp (" + here + "/exp): is a directory"},
      {"list-directed I/O syntax error, unit 62, file guess.txt, line 2, column 3",
       "list-directed I/O syntax error, file guess.txt, line 2, column 3"},
      {"end-of-file during read, unit 62, file guess.txt",
       "end-of-file during read, file guess.txt"},
      // The file holds "8,0": read as 8 and 0.
      {"bounds.txt: the lower bound 8 of parameter 1 is above its upper bound 0",
       "bounds.txt: the lower bound 8 of parameter 1 is above its upper bound 0. Likely cause: a "
       "decimal comma on line 2 of bounds.txt (\"8,0 16.0\"), which reads as two numbers; "
       "cellfit reads decimal points only"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.report);
    const std::string once = user_level_input_error(c.report, files);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(user_level_input_error(once, files), once);  // rewritten twice, said once
  }
}

TEST(InputMessages, ADecimalCommaIsANumberWithACommaForItsPoint) {
  ScratchDirectory dir;
  WriteFile("data.txt",
            "4\n1.5,1.4\n1,5 1,4\n  -2,5e-3 1.2  \n1, 5\n3,4,5 6\n7 8,9D+1\n,5 1,\n1,48 1,42\n");
  const auto found = find_decimal_commas("data.txt");
  ASSERT_EQ(found.size(), 3u);  // the first three of them
  EXPECT_EQ(found[0].line, 3);
  EXPECT_EQ(found[0].text, "1,5 1,4");
  EXPECT_EQ(found[1].line, 4);
  // Blanks around the line are trimmed, while the one between the numbers stays.
  EXPECT_EQ(found[1].text, "-2,5e-3 1.2");
  EXPECT_EQ(found[2].line, 7);  // "8,9D+1": the exponent of the free format
  EXPECT_EQ(find_decimal_commas("data.txt", 10).size(), 4u);
  EXPECT_TRUE(find_decimal_commas("missing.txt").empty());
  EXPECT_TRUE(find_decimal_commas(".").empty());  // not a regular file
}

}  // namespace
