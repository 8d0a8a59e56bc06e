/*
 * Feeds text to FreeFormatReader and checks the assigned values, the return codes and the exact
 * wording of its reports. One read call is one statement: it takes values across as many lines as
 * its items need, then drops the rest of the last line, so the order and grouping of calls decide
 * what later calls see. Targets start from a marker value, which separates an item that was left
 * alone from one that was assigned. The in-memory cases come first; the cases on real files and on
 * refused kinds of file use a scratch directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "cellfit/textio.hpp"
#include "test_support.hpp"

namespace cellfit::textio {
namespace {

// Outside the values used in the inputs, so finding it after a read proves that the item was not
// assigned.
constexpr double kUnset = -777.0;

// The name and the unit number serve the reports, which is why the expected messages below say
// unit 41 and file data.txt.
FreeFormatReader Reader(std::string text) {
  return FreeFormatReader(std::move(text), "data.txt", 41);
}

// Reads `count` doubles by one statement; unassigned ones stay kUnset.
std::vector<double> ReadDoubles(FreeFormatReader& reader, int count) {
  std::vector<double> v(static_cast<std::size_t>(count), kUnset);
  // The item list is an initializer list, whose length is fixed at compile time, so each count
  // needs its own call. A loop of single reads would not do: each statement discards the rest of
  // its line, so "1 2 3" would yield just the 1.
  switch (count) {
    case 1:
      reader.read({&v[0]});
      break;
    case 2:
      reader.read({&v[0], &v[1]});
      break;
    case 3:
      reader.read({&v[0], &v[1], &v[2]});
      break;
    case 4:
      reader.read({&v[0], &v[1], &v[2], &v[3]});
      break;
    case 7:
      reader.read({&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]});
      break;
    default:
      // Another count reads nothing and returns the markers; a test that needs one must add a case
      // here.
      ADD_FAILURE() << "unsupported count " << count;
  }
  return v;
}

TEST(FreeFormatRead, ValueTokens) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"5", 5.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"5.0E0", 5.0},
      {"5.0D0", 5.0},
      {"0.5e1", 5.0},
      {"1.0D2", 100.0},
      {"1.0d2", 100.0},
      {"2q-1", 0.2},
      {"2Q+1", 20.0},
      {"+.5", 0.5},
      {"-.5", -0.5},
      {"1.5-3", 0.0015},
      {"1.5+3", 1500.0},
      {"-7-1", -0.7},
      {"5.e3", 5000.0},
      {"0.1", 0.1},
      {"-0", -0.0},
      {"1e-400", 0.0},
      {"4e-320", 4e-320},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"00000000000000000000000012.5e-0000000000000000000000001", 1.25},
      {"1.000000000000000E+015", 1e15},
  };
  // An exponent may follow a sign without a letter: 1.5-3 is 1.5e-3, or 0.0015, and -7-1 is -7e-1,
  // or -0.7. The letters e, d and q are accepted in both cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reader = Reader(c.text);
    double value = kUnset;
    EXPECT_EQ(reader.read({&value}), 0);
    EXPECT_EQ(value, c.expected);
    // Negative zero compares equal to zero, so the row "-0" needs this separate check of the sign.
    EXPECT_EQ(std::signbit(value), std::signbit(c.expected));
  }
}

// Beyond the double range from_chars gives no value; the magnitude of the token decides between
// the nearest double (zero, below the range) and a conversion error (above it).
TEST(FreeFormatRead, OutOfRangeMagnitudes) {
  // With 400 digits a token can leave the double range, or return to it, through its digits alone,
  // whatever its exponent says.
  const std::string zeros(400, '0');
  const struct {
    std::string text;
    bool converts;
  } cases[] = {
      {"0." + zeros + "1", true},
      {"-" + zeros + "." + zeros + "1e30", true},
      {"1e-99999999999999999999", true},
      {"0.00001e-320", true},
      {"1" + zeros, false},
      {zeros + "5." + zeros + "e400", false},
      {"1e99999999999999999999", false},
      {"0.001e312", false},
  };
  // The digits and the exponent count together: 0.00001e-320 is 1e-325, less than half the
  // smallest subnormal, and becomes zero, while 0.001e312 is 1e309 and exceeds the largest double.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reader = Reader(c.text);
    double value = kUnset;
    if (c.converts) {
      EXPECT_EQ(reader.read({&value}), 0);
      // This comparison also accepts negative zero, which matters for the row with a leading
      // minus.
      EXPECT_EQ(value, 0.0);
    } else {
      EXPECT_THROW(reader.read({&value}), FatalInputError);
    }
  }
}

TEST(FreeFormatRead, IntegerItems) {
  const struct {
    const char* text;
    std::int32_t expected;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"100.9", 100},
      {"-100.9", -100},
      {"1.5D1", 15},
      {"2E3", 2000},
      {"-0.5", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483647.9", 2147483647},
      {"0000000000000000000000000007", 7},
  };
  // A real spelling is converted first and then cut toward zero, so -100.9 gives -100 and 1.5D1
  // gives 15. The range applies to the cut value: 2147483647.9 still fits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reader = Reader(c.text);
    // Starts at -1 so that the result 0 for "-0.5" cannot be mistaken for an item left unassigned.
    std::int32_t value = -1;
    EXPECT_EQ(reader.read({&value}), 0);
    EXPECT_EQ(value, c.expected);
  }
}

TEST(FreeFormatRead, SeparatorsAndLines) {
  {
    SCOPED_TRACE("blanks, comma and tabs, all in one statement");
    auto reader = Reader("  1.0, 2.0   3.0\n");
    EXPECT_EQ(ReadDoubles(reader, 3), (std::vector<double>{1, 2, 3}));
  }
  {
    SCOPED_TRACE("the rest of the line is discarded");
    auto reader = Reader("  1.0, 2.0   3.0\n4.0\n");
    // Two items are satisfied by 1.0 and 2.0; the 3.0 is lost with its line, and the next
    // statement starts at 4.0.
    EXPECT_EQ(ReadDoubles(reader, 2), (std::vector<double>{1, 2}));
    EXPECT_EQ(ReadDoubles(reader, 1), (std::vector<double>{4}));
  }
  {
    SCOPED_TRACE("seven values over 3 + 3 + 1 lines, with blank lines between");
    auto reader = Reader("1 2 3\n\n  \t \n4\t5,6\r\n7 junk that is never read\n8");
    // The statement is complete at 7, so the words after it are skipped without being parsed and
    // cause no syntax error.
    EXPECT_EQ(ReadDoubles(reader, 7), (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ReadDoubles(reader, 1), (std::vector<double>{8}));
  }
  {
    SCOPED_TRACE("CR LF line ends and a last line without terminator");
    // The final line ends in a lone CR, which must not become part of the token -4.
    auto reader = Reader("3\r\n1.5 2.5\r\n-4\r");
    std::int32_t n = 0;
    reader.read({&n});
    EXPECT_EQ(n, 3);
    EXPECT_EQ(ReadDoubles(reader, 2), (std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(ReadDoubles(reader, 1), (std::vector<double>{-4}));
  }
  {
    SCOPED_TRACE("empty values keep the old value");
    auto reader = Reader("1.0,,3.0\n, 5.0 , ,\t7.0\n");
    EXPECT_EQ(ReadDoubles(reader, 3), (std::vector<double>{1, kUnset, 3}));
    // The leading comma stands for one empty value. The comma after 5.0 merely separates, and the
    // next one encloses a second empty value before 7.0.
    EXPECT_EQ(ReadDoubles(reader, 4), (std::vector<double>{kUnset, 5, kUnset, 7}));
  }
  {
    SCOPED_TRACE("a slash ends the statement");
    auto reader = Reader("1.0 / 2.0\n3.0, /\n/\n4.0");
    // After the slash the remaining items keep their values, and the 2.0 behind it is dropped with
    // the line.
    EXPECT_EQ(ReadDoubles(reader, 3), (std::vector<double>{1, kUnset, kUnset}));
    EXPECT_EQ(ReadDoubles(reader, 2), (std::vector<double>{3, kUnset}));
    // A slash with no value before it still counts as a complete statement and uses up its line.
    EXPECT_EQ(ReadDoubles(reader, 1), (std::vector<double>{kUnset}));
    EXPECT_EQ(ReadDoubles(reader, 1), (std::vector<double>{4}));
  }
  {
    SCOPED_TRACE("repeat counts");
    auto reader = Reader("2*0.5 1\n3* 9\n1*,2*\n2 3*4\n5*1.5\n");
    EXPECT_EQ(ReadDoubles(reader, 3), (std::vector<double>{0.5, 0.5, 1}));
    // A count with nothing after the asterisk stands for that many empty values, so 3* skips three
    // items and 9 lands in the fourth.
    EXPECT_EQ(ReadDoubles(reader, 4), (std::vector<double>{kUnset, kUnset, kUnset, 9}));
    // The comma after 1* separates; it is no further empty value.
    EXPECT_EQ(ReadDoubles(reader, 3), (std::vector<double>{kUnset, kUnset, kUnset}));
    // Counts and plain values mix within one statement: 2 fills the first item and 3*4 the other
    // three.
    EXPECT_EQ(ReadDoubles(reader, 4), (std::vector<double>{2, 4, 4, 4}));
    EXPECT_EQ(ReadDoubles(reader, 2), (std::vector<double>{1.5, 1.5}));  // surplus dropped
  }
  {
    SCOPED_TRACE("mixed integer and double items");
    auto reader = Reader("6, 1 1.0D-6 1e-8\n");
    std::int32_t n_diff = 0;
    std::int32_t n_alg = 0;
    double rtol = 0;
    double atol = 0;
    // Each item is converted according to the type of its pointer, so one line can fill integers
    // and doubles together.
    EXPECT_EQ(reader.read({&n_diff, &n_alg, &rtol, &atol}), 0);
    EXPECT_EQ(n_diff, 6);
    EXPECT_EQ(n_alg, 1);
    EXPECT_EQ(rtol, 1e-6);
    EXPECT_EQ(atol, 1e-8);
  }
}

TEST(FreeFormatRead, EndOfFileBranch) {
  {
    SCOPED_TRACE("empty file");
    auto reader = Reader("");
    double x = kUnset;
    // With true as the second argument the end of the text is reported by the return value -1;
    // without it the same condition throws, as the FatalReports cases show.
    EXPECT_EQ(reader.read({&x}, true), -1);
    EXPECT_EQ(x, kUnset);
  }
  {
    SCOPED_TRACE("values assigned before the end keep their new values");
    auto reader = Reader("1.0 2.0\n\n");
    std::vector<double> v(3, kUnset);
    // The third item sends the reader past the blank line to the end. The first two assignments
    // are not undone, so a caller that gets -1 may hold a partly updated set.
    EXPECT_EQ(reader.read({&v[0], &v[1], &v[2]}, true), -1);
    EXPECT_EQ(v, (std::vector<double>{1, 2, kUnset}));
    EXPECT_EQ(reader.read({&v[0]}, true), -1);  // stays at the end
  }
  {
    SCOPED_TRACE("a full statement at the end of the text is no end of file");
    auto reader = Reader("1.0 2.0");
    std::vector<double> v(2, kUnset);
    // The last line has no terminator but supplies both items, so the result is 0; the end shows
    // up at the next statement.
    EXPECT_EQ(reader.read({&v[0], &v[1]}, true), 0);
    EXPECT_EQ(reader.read({&v[0]}, true), -1);
  }
}

TEST(FreeFormatRead, FatalReports) {
  // Every value below starts the text, so every report names line 1, column 1.
  const char* const kSyntax =
      "list-directed I/O syntax error, unit 41, file data.txt, line 1, column 1";
  const char* const kConversion =
      "input conversion error, unit 41, file data.txt, line 1, column 1";
  // Unlike the other two reports, this one gives no line or column, because there is no offending
  // value to point at.
  const char* const kEnd = "end-of-file during read, unit 41, file data.txt";
  const struct {
    const char* text;
    bool integer_item;
    const char* report;
  } cases[] = {
      {"1.2.3", false, kSyntax},
      {"e5", false, kSyntax},
      {"-", false, kSyntax},
      {"1x", false, kSyntax},
      {"5e", false, kSyntax},
      {"5e+", false, kSyntax},
      {"1.5-", false, kSyntax},
      {".", false, kSyntax},
      {".e5", false, kSyntax},
      {"1e5e5", false, kSyntax},
      {"1e5.0", false, kSyntax},
      {"1+2+3", false, kSyntax},
      {"--1", false, kSyntax},
      {"abc", false, kSyntax},
      {"'1.0'", false, kSyntax},
      {"(1.0)", false, kSyntax},
      {")", false, kSyntax},
      {"0*5", false, kSyntax},
      {"-2*5", false, kSyntax},
      {"2**5", false, kSyntax},
      {"x*5", false, kSyntax},
      {"2*)", false, kSyntax},
      {"nan", false, kSyntax},
      {"inf", false, kSyntax},
      {"1\r2", false, kSyntax},
      {"1e999", false, kConversion},
      {"-1e309", false, kConversion},
      {"2147483648", true, kConversion},
      {"-2147483649", true, kConversion},
      {"3e9", true, kConversion},
      {"1e999", true, kConversion},
      {"", false, kEnd},
      {"\n\n  \n", true, kEnd},
  };
  // A token that breaks the number grammar is a syntax error, while a well-formed one that the
  // item cannot hold is a conversion error. Thus 3e9 fails for an integer item although a double
  // could hold it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reader = Reader(c.text);
    std::int32_t i = 0;
    double x = 0;
    try {
      if (c.integer_item) {
        reader.read({&i});
      } else {
        reader.read({&x});
      }
      // Reached when the read returns normally, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << "no report";
    } catch (const FatalInputError& error) {
      EXPECT_STREQ(error.what(), c.report);
    }
  }
  // A NUL is an ordinary character: it neither ends the text nor separates values.
  auto reader = Reader(std::string("1\0 2", 4));
  double x = 0;
  try {
    // The text was built with an explicit length of 4. Built from the bare literal it would end at
    // the NUL, leaving a valid "1" and no error to test.
    reader.read({&x});
    ADD_FAILURE() << "no report";
  } catch (const FatalInputError& error) {
    EXPECT_STREQ(error.what(), kSyntax);
  }
}

TEST(FreeFormatRead, FilesAndUnits) {
  cellfit::testing::ScratchDirectory scratch;
  cellfit::testing::WriteFile("Voltage data.txt", "2\r\n1.1 1.2\r\n");
  auto reader = FreeFormatReader::open("Voltage data.txt", unit::voltage_data);
  EXPECT_EQ(reader.file_name(), "Voltage data.txt");
  EXPECT_EQ(reader.unit(), 76);
  std::int32_t n = 0;
  double a = 0;
  double b = 0;
  EXPECT_EQ(reader.read({&n}), 0);
  EXPECT_EQ(reader.read({&a, &b}), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(a, 1.1);
  EXPECT_EQ(b, 1.2);
  try {
    // Both lines are used up and no end-of-file branch is requested, so this read throws.
    reader.read({&a});
    ADD_FAILURE() << "no report";
  } catch (const FatalInputError& error) {
    EXPECT_STREQ(error.what(), "end-of-file during read, unit 76, file Voltage data.txt");
  }

  // An empty file opens without complaint; the failure comes with the first read.
  cellfit::testing::WriteFile("guess.txt", "");
  auto empty = FreeFormatReader::open("guess.txt", unit::guess);
  EXPECT_THROW(empty.read({&a}), FatalInputError);

  try {
    FreeFormatReader::open("bounds.txt", unit::bounds);
    ADD_FAILURE() << "no report";
  } catch (const FatalInputError& error) {
    EXPECT_STREQ(error.what(), "cannot open file bounds.txt, unit 61: no such file or directory");
  }
  // A missing file is an ordinary result here, an empty optional, where open throws for the same
  // name.
  EXPECT_FALSE(FreeFormatReader::open_existing("bounds.txt", unit::bounds).has_value());

  // A name that exists but cannot be read as a file, for both ways of opening.
  std::filesystem::create_directory("daeinput.txt");
  // An existing directory makes open_existing throw as well, so an empty optional is not its
  // answer to every failed open.
  for (const bool existing : {false, true}) {
    try {
      if (existing) {
        FreeFormatReader::open_existing("daeinput.txt", unit::dae_input);
      } else {
        FreeFormatReader::open("daeinput.txt", unit::dae_input);
      }
      ADD_FAILURE() << "no report";
    } catch (const FatalInputError& error) {
      EXPECT_STREQ(error.what(), "cannot open file daeinput.txt, unit 4: is a directory");
    }
  }
}

// The report names the line and column where the offending value starts; columns of the
// first line are counted after a byte-order mark, which is skipped like blanks never are.
TEST(FreeFormatRead, ReportsNameLineAndColumn) {
  const struct {
    std::string text;
    const char* report;
  } cases[] = {
      {"1 2\n3 4x\n", "list-directed I/O syntax error, unit 41, file data.txt, line 2, column 3"},
      {"1 2\r\n\r\n  3 1e999\r\n",
       "input conversion error, unit 41, file data.txt, line 3, column 5"},
      {"\xEF\xBB\xBF"
       "1 2\n3 4\n5 x",
       "list-directed I/O syntax error, unit 41, file data.txt, line 3, column 3"},
      {"1 2\n3 2*x\n", "list-directed I/O syntax error, unit 41, file data.txt, line 2, column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reader = Reader(c.text);
    try {
      for (int i = 0; i < 3; ++i) ReadDoubles(reader, 2);
      ADD_FAILURE() << "no report";
    } catch (const FatalInputError& error) {
      EXPECT_STREQ(error.what(), c.report);
    }
  }
}

TEST(FreeFormatRead, ByteOrderMarkIsSkipped) {
  auto reader = Reader(
      "\xEF\xBB\xBF"
      "196\r\n1.5 2.5\r\n");
  std::int32_t n = 0;
  EXPECT_EQ(reader.read({&n}), 0);
  EXPECT_EQ(n, 196);
  EXPECT_EQ(ReadDoubles(reader, 2), (std::vector<double>{1.5, 2.5}));
  // Only at the very start: elsewhere its bytes are junk like any other.
  auto later = Reader(
      "1\n\xEF\xBB\xBF"
      "2\n");
  EXPECT_EQ(ReadDoubles(later, 1), (std::vector<double>{1}));
  EXPECT_THROW(later.read({&n}), FatalInputError);
}

// Counts: a whole number in any spelling; a fractional part is an error, not truncated.
TEST(FreeFormatRead, WholeNumbers) {
  const struct {
    const char* text;
    bool accepted;
    std::int32_t expected;
  } cases[] = {
      {"5", true, 5},     {"5.0", true, 5},  {"0.5E1", true, 5},  {"-3", true, -3},
      {"2*7", true, 7},   {",", true, -1},   {"5.5", false, 0},   {"196.000001", false, 0},
      {"1e-3", false, 0}, {"3e9", false, 0}, {"-1e10", false, 0},
  };
  // The row with a lone comma is an empty value: the call succeeds and the count keeps its initial
  // -1. A caller that needs a count must therefore preset the variable. The value 3e9 is whole but
  // beyond 32 bits, so it is rejected like 5.5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reader = Reader(c.text);
    std::int32_t value = -1;
    if (c.accepted) {
      EXPECT_EQ(reader.read_whole_number(value), 0);
      EXPECT_EQ(value, c.expected);
    } else {
      EXPECT_THROW(reader.read_whole_number(value), FatalInputError);
    }
  }
  auto reader = Reader("3\n5.5\n");
  std::int32_t value = 0;
  reader.read_whole_number(value);
  try {
    reader.read_whole_number(value);
    ADD_FAILURE() << "no report";
  } catch (const FatalInputError& error) {
    EXPECT_STREQ(error.what(),
                 "input conversion error, unit 41, file data.txt, line 2, column 1: the value is "
                 "not a whole number, and a count must be one");
  }
  // The failed read of 5.5 left the value from the first line in place, neither truncated to 5 nor
  // cleared.
  EXPECT_EQ(value, 3);
}

// Only regular files, and none beyond the size limit, are read; the others are refused at
// once with the reason (a FIFO without a writer would block a plain open forever, /dev/zero
// never ends).
TEST(FreeFormatRead, OpenRefusesWhatIsNoRegularFile) {
  cellfit::testing::ScratchDirectory scratch;
  ASSERT_EQ(::mkfifo("fifo.txt", 0600), 0);
  // The link is followed, so the report describes the device behind it rather than the link.
  std::filesystem::create_symlink("/dev/zero", "zero.txt");
  {
    // A sparse file one byte beyond the limit.
    std::ofstream big("big.txt", std::ios::binary);
    // Seeking to the limit and writing one byte makes the size the limit plus one without storing
    // the bytes before it. The enclosing block closes the stream, so the file has its full size
    // before it is opened for reading.
    big.seekp(static_cast<std::streamoff>(kMaxInputFileSize));
    big.put('1');
  }
  std::filesystem::create_symlink("big.txt", "link to big.txt");
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"fifo.txt", "is a FIFO, not a regular file"},
      {"zero.txt", "is a device, not a regular file"},
      {"big.txt", "larger than 64 MiB, far more than any input of this program"},
      {"link to big.txt", "larger than 64 MiB, far more than any input of this program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Both ways of opening must refuse with the same text, as these names all exist.
    for (const bool existing : {false, true}) {
      try {
        if (existing) {
          FreeFormatReader::open_existing(c.file, unit::guess);
        } else {
          FreeFormatReader::open(c.file, unit::guess);
        }
        ADD_FAILURE() << "no report";
      } catch (const FatalInputError& error) {
        // One operand is a std::string, so the contents are compared, not the pointers.
        EXPECT_EQ(error.what(),
                  std::string("cannot open file ") + c.file + ", unit 62: " + c.reason);
      }
    }
  }
}

}  // namespace
}  // namespace cellfit::textio
