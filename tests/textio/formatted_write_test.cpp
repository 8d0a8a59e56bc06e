/*
 * Renders whole output statements to strings and compares them byte for byte with expected lines.
 * A layout is an array of descriptors (literals, blanks, fields, line breaks) that formatted_write
 * walks while drawing one item for each numeric field. The Formatted helper gives every case its
 * own stream, so no state passes between rows. Expected text goes through Blanks first, which
 * makes column counts visible in the tables.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cellfit/textio.hpp"
#include "text_helpers.hpp"

namespace cellfit::textio {
namespace {

using testing::Blanks;

// The result includes the CR LF that ends the statement, so expected strings must account for it.
std::string Formatted(OutputLayout layout, std::initializer_list<FormattedItem> items) {
  std::ostringstream out;
  formatted_write(out, layout, items);
  return out.str();
}

TEST(FormattedWrite, MessageLayouts) {
  const struct {
    const char* name;
    std::string line;
    const char* expected;
  } cases[] = {
      {"text", Formatted(message_layout::text, {"DAEINT--  AT T (=R1) AND STEPSIZE H (=R2)"}),
       "␣DAEINT--␣␣AT␣T␣(=R1)␣AND␣STEPSIZE␣H␣(=R2)\r\n"},
      {"i1", Formatted(message_layout::i1, {7}), "␣␣␣␣␣␣In␣above␣message,␣␣I1␣=␣␣␣␣␣␣␣␣␣7\r\n"},
      {"i1 i2", Formatted(message_layout::i1_i2, {-12, 345}),
       "␣␣␣␣␣␣In␣above␣message,␣␣I1␣=␣␣␣␣␣␣␣-12␣␣␣I2␣=␣␣␣␣␣␣␣345\r\n"},
      {"r1", Formatted(message_layout::r1, {0.5}),
       "␣␣␣␣␣␣In␣above␣message,␣␣R1␣=␣␣0.5000000000000D+00\r\n"},
      {"r1 r2", Formatted(message_layout::r1_r2, {-1234.5, 1e-300}),
       "␣␣␣␣␣␣In␣above,␣␣R1␣=␣-0.1234500000000D+04␣␣␣R2␣=␣␣0.1000000000000-299\r\n"},
  };
  // The R2 case shows the mantissa below one: 1e-300 is 0.1 times 10 to the -299, and the
  // three-digit exponent takes the place of the letter D.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, Blanks(c.expected));
  }
}

TEST(FormattedWrite, DFieldAndOverflow) {
  using Kind = LayoutDescriptor::Kind;
  const LayoutDescriptor d21[] = {{Kind::d_field, 21, 13}};
  // Width 10 is exactly enough for a negative value with three digits: -0.123D+00 has ten
  // characters. With d9 the same text lacks a column and the field is filled with asterisks.
  const LayoutDescriptor d10[] = {{Kind::d_field, 10, 3}};
  const LayoutDescriptor d9[] = {{Kind::d_field, 9, 3}};
  const LayoutDescriptor i3[] = {{Kind::integer_field, 3}};
  const struct {
    const char* name;
    std::string line;
    const char* expected;
  } cases[] = {
      {"zero", Formatted(d21, {0.0}), "␣␣0.0000000000000D+00"},
      {"negative zero", Formatted(d21, {-0.0}), "␣␣0.0000000000000D+00"},
      {"one", Formatted(d21, {1.0}), "␣␣0.1000000000000D+01"},
      {"rounding carries into the exponent", Formatted(d10, {9.9996}), "␣0.100D+02"},
      {"rounded to d digits", Formatted(d10, {-0.12345}), "-0.123D+00"},
      {"one column short", Formatted(d9, {-0.12345}), "*********"},
      {"negative one", Formatted(d21, {-1.0}), "␣-0.1000000000000D+01"},
      {"exponent -99 keeps the letter", Formatted(d21, {1e-100}), "␣␣0.1000000000000D-99"},
      {"exponent 100 drops it", Formatted(d21, {1e100}), "␣␣0.1000000000000+101"},
      {"largest double", Formatted(d21, {1.7976931348623157e308}), "␣␣0.1797693134862+309"},
      {"integer fits", Formatted(i3, {-99}), "-99"},
      {"integer overflows", Formatted(i3, {1000}), "***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table holds the bare fields; the line end is added here.
    EXPECT_EQ(c.line, Blanks(c.expected) + "\r\n");
  }
}

TEST(FormattedWrite, LineBreakAndMissingItems) {
  using Kind = LayoutDescriptor::Kind;
  const LayoutDescriptor layout[] = {
      {Kind::literal, 0, 0, "A ="}, {Kind::integer_field, 4}, {Kind::line_break}, {Kind::blanks, 2},
      {Kind::literal, 0, 0, "B ="}, {Kind::integer_field, 4},
  };
  // The line_break descriptor ends the first line, and the end of the statement adds the second CR
  // LF.
  EXPECT_EQ(Formatted(layout, {1, 2}), "A =   1\r\n  B =   2\r\n");
  // The statement stops at the first field without an item.
  EXPECT_EQ(Formatted(layout, {1}), "A =   1\r\n  B =\r\n");
}

}  // namespace
}  // namespace cellfit::textio
