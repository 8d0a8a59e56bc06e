/*
 * Checks the free-format writer at three levels: single number fields, whole statements with their
 * line breaks, and the console stream they are sent to. A field has a fixed width for its type,
 * and the value decides between a fixed and an exponent form within that width. Statements join
 * fields and texts, start a new line when the next field would pass column 80, and end in CR LF.
 * Expected strings go through Blanks, so leading and trailing blanks are part of what is compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cellfit/textio.hpp"
#include "text_helpers.hpp"

namespace cellfit::textio {
namespace {

using testing::Blanks;

// Returns the complete output of one statement, including line breaks inserted between items.
std::string Statement(std::initializer_list<WriteItem> items) {
  std::ostringstream out;
  free_format_write(out, items);
  return out.str();
}

TEST(FreeFormatWrite, DoubleFields) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* field;
  } cases[] = {
      {1.0, "␣␣␣1.00000000000000␣␣␣␣␣"},
      {0.1, "␣␣0.100000000000000␣␣␣␣␣"},
      {-2.5, "␣␣-2.50000000000000␣␣␣␣␣"},
      {123456.789, "␣␣␣123456.789000000␣␣␣␣␣"},
      {1e14, "␣␣␣100000000000000.␣␣␣␣␣"},
      {-0.5, "␣-0.500000000000000␣␣␣␣␣"},
      {-123456789012345.0, "␣␣-123456789012345.␣␣␣␣␣"},
      {0.015, "␣␣1.500000000000000E-002"},
      {-2.5e-7, "␣-2.500000000000000E-007"},
      {1e15, "␣␣1.000000000000000E+015"},
      {1.7976931348623157e308, "␣␣1.797693134862316E+308"},
      {-4.9406564584124654e-324, "␣-4.940656458412465E-324"},
      {0.0, "␣␣0.000000000000000E+000"},
      {-0.0, "␣␣0.000000000000000E+000"},
      // The form is chosen on the value rounded to 15 digits.
      {0.09999999999999999, "␣␣0.100000000000000␣␣␣␣␣"},
      {999999999999999.9, "␣␣1.000000000000000E+015"},
      {0.0999999999999999, "␣␣9.999999999999989E-002"},
      {99999999999999.99, "␣␣␣100000000000000.␣␣␣␣␣"},
      // Rounded at its 16th digit the value stays below 0.01, at its 15th it reaches it: the
      // magnitude of the 15-digit rounding decides, so the mantissa is exactly 1.
      {0.0099999999999999995, "␣␣1.000000000000000E-002"},
      {std::nan(""), "␣NaN␣␣␣␣␣␣␣␣␣␣␣␣␣␣␣␣␣␣␣␣"},
      {kInf, "␣Infinity␣␣␣␣␣␣␣␣␣␣␣␣␣␣␣"},
      {-kInf, "␣-Infinity␣␣␣␣␣␣␣␣␣␣␣␣␣␣"},
  };
  // The fixed form covers magnitudes from 0.1 up to but not including 1e15, with 15 digits and
  // five trailing blanks; zero and the rest use 16 digits and an exponent. For example,
  // 0.09999999999999999 rounds to 0.1 at 15 digits and is printed fixed, while 0.0999999999999999
  // stays below 0.1 and gets E-002.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string expected = Blanks(c.field);
    // Guards the table itself: a row with a miscounted blank stops the test here instead of
    // looking like an error of the writer.
    ASSERT_EQ(expected.size(), 24u);
    EXPECT_EQ(format_double_field(c.value), expected);
    EXPECT_EQ(Statement({c.value}), expected + "\r\n");
  }
}

TEST(FreeFormatWrite, FloatFields) {
  const struct {
    float value;
    const char* field;
  } cases[] = {
      {1.7f, "␣␣␣1.700000␣␣␣␣"},
      {-0.25f, "␣-0.2500000␣␣␣␣"},
      {1234567.0f, "␣␣␣1234567.␣␣␣␣"},
      {1e7f, "␣␣1.0000000E+07"},
      {-3e-5f, "␣-2.9999999E-05"},  // the float nearest 3e-5 is 2.99999992e-5
      {0.0f, "␣␣0.0000000E+00"},
      {-0.0f, "␣␣0.0000000E+00"},
      {std::numeric_limits<float>::infinity(), "␣Infinity␣␣␣␣␣␣"},
  };
  // Floats follow the same pattern in 15 columns: seven digits when fixed, eight with an exponent.
  // The switch comes at 1e7, so 1234567 is still printed fixed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(format_float_field(c.value), Blanks(c.field));
  }
}

TEST(FreeFormatWrite, StatementLines) {
  const struct {
    const char* name;
    std::string line;
    const char* expected;
  } cases[] = {
      {"text and integer", Statement({"Mode :", 3}), "␣Mode␣:␣␣␣␣␣␣␣␣␣␣␣3\r\n"},
      {"integer alone", Statement({-1}), "␣␣␣␣␣␣␣␣␣␣-1\r\n"},
      {"integer extremes", Statement({std::int32_t{-2147483647 - 1}, 2147483647}),
       "␣-2147483648␣␣2147483647\r\n"},
      {"label and double", Statement({"Objective Function: ", 0.5}),
       "␣Objective␣Function:␣␣␣0.500000000000000␣␣␣␣␣\r\n"},
      {"text after text and number", Statement({"a", "b", 1, "c"}), "␣ab␣␣␣␣␣␣␣␣␣␣␣1␣c\r\n"},
      {"text alone", Statement({"Optimized Variables: "}), "␣Optimized␣Variables:␣\r\n"},
      {"empty statement", Statement({}), "\r\n"},
      {"seven doubles", Statement({1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}),
       "␣␣␣1.00000000000000␣␣␣␣␣␣␣␣2.00000000000000␣␣␣␣␣␣␣␣3.00000000000000␣␣␣␣␣\r\n"
       "␣␣␣4.00000000000000␣␣␣␣␣␣␣␣5.00000000000000␣␣␣␣␣␣␣␣6.00000000000000␣␣␣␣␣\r\n"
       "␣␣␣7.00000000000000␣␣␣␣␣\r\n"},
      {"six doubles and a float", Statement({1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 1.7f}),
       "␣␣␣1.00000000000000␣␣␣␣␣␣␣␣2.00000000000000␣␣␣␣␣␣␣␣3.00000000000000␣␣␣␣␣\r\n"
       "␣␣␣4.00000000000000␣␣␣␣␣␣␣␣5.00000000000000␣␣␣␣␣␣␣␣6.00000000000000␣␣␣␣␣\r\n"
       "␣␣␣1.700000␣␣␣␣\r\n"},
      // 6 integers fill 72 columns; the seventh (12) does not fit in the remaining 8.
      {"seven integers", Statement({1, 2, 3, 4, 5, 6, 7}),
       "␣␣␣␣␣␣␣␣␣␣␣1␣␣␣␣␣␣␣␣␣␣␣2␣␣␣␣␣␣␣␣␣␣␣3␣␣␣␣␣␣␣␣␣␣␣4␣␣␣␣␣␣␣␣␣␣␣5␣␣␣␣␣␣␣␣␣␣␣6\r\n"
       "␣␣␣␣␣␣␣␣␣␣␣7\r\n"},
      // A float (15) still fits after 2 doubles and 1 integer (60 columns), a double does not.
      {"fit decided by the field width", Statement({1.0, 2.0, 3, 1.7f, 4.0}),
       "␣␣␣1.00000000000000␣␣␣␣␣␣␣␣2.00000000000000␣␣␣␣␣␣␣␣␣␣␣␣␣␣␣␣3␣␣␣1.700000␣␣␣␣\r\n"
       "␣␣␣4.00000000000000␣␣␣␣␣\r\n"},
  };
  // A double takes 24 columns and an integer 12, so three doubles fill 72 and a fourth would need
  // 96. Text gets a blank before it at the start of a line or after a number, but none after
  // another text, hence "ab" and then "1 c".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, Blanks(c.expected));
  }
}

TEST(FreeFormatWrite, AppendsWithoutAllocatingOnceCapacitySuffices) {
  std::string out;
  // The items mix all the types and force a line break: the first five take 24 + 24 + 12 + 15 + 2
  // = 77 columns, so 1e300 moves to a second line.
  const std::vector<WriteItem> items = {1.0, -2.5e-7, 3, 1.7f, std::string_view("x"), 1e300};
  append_free_format(out, items);
  const std::string first = out;
  out.clear();
  // Taken after clear and before the second call, since the first call may have moved the buffer
  // while it grew.
  const char* storage = out.data();
  const std::size_t capacity = out.capacity();
  append_free_format(out, items);
  EXPECT_EQ(out, first);
  // Same buffer, same capacity: the second statement reused the storage.
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.capacity(), capacity);
  // Appending keeps what the string held before.
  append_free_format(out, {});
  EXPECT_EQ(out, first + "\r\n");
}

TEST(Console, RedirectsAndRestores) {
  std::ostringstream outer;
  std::ostringstream inner;
  EXPECT_EQ(&console(), &std::cout);
  {
    // The redirect lasts as long as this object, so the braces decide which stream receives each
    // line.
    ScopedConsoleRedirect capture_outer(outer);
    free_format_write(console(), {"one"});
    {
      ScopedConsoleRedirect capture_inner(inner);
      free_format_write(console(), {"two"});
    }
    // The inner redirect has ended and put back the stream that was active before it, which is
    // outer and not std::cout.
    free_format_write(console(), {"three"});
  }
  EXPECT_EQ(&console(), &std::cout);
  EXPECT_EQ(outer.str(), " one\r\n three\r\n");
  EXPECT_EQ(inner.str(), " two\r\n");
}

}  // namespace
}  // namespace cellfit::textio
