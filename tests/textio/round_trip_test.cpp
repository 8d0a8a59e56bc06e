// A double written by the free-format writer and read back by the reader (the way the cell
// state crosses the transfer files) equals the value rounded to the printed digits. The C
// library serves as the second reference: snprintf rounds to 15 or 16 significant digits and
// strtod converts back.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "cellfit/textio.hpp"

namespace cellfit::textio {
namespace {

// The value the C library makes of `value` rounded to `significant` digits.
double RoundedByC(double value, int significant) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", significant - 1, value);
  return std::strtod(text, nullptr);
}

int DecimalExponent(double value, int significant) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", significant - 1, value);
  return std::atoi(std::strchr(text, 'e') + 1);
}

// 15 digits in the fixed form; 16 in the exponent form, except for a value whose 15-digit
// rounding carries to the next power of ten (then it is printed as that power).
double Expected(double value, const std::string& field) {
  const bool exponent_form = field.find('E') != std::string::npos;
  if (!exponent_form) return RoundedByC(value, 15);
  if (DecimalExponent(value, 16) != DecimalExponent(value, 15)) return RoundedByC(value, 15);
  return RoundedByC(value, 16);
}

void CheckRoundTrip(double value) {
  std::string text;
  const WriteItem items[] = {value};
  append_free_format(text, items);
  FreeFormatReader reader(text, "ICsCV.txt", unit::transfer_cv_read);
  double back = std::nan("");
  ASSERT_EQ(reader.read({&back}, true), 0) << text;
  const double expected = value == 0 ? 0.0 : Expected(value, text);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(expected))
      << "value " << std::hexfloat << value << " written as [" << text << "]";
}

TEST(RoundTrip, RandomDoublesOverTheWholeRange) {
  std::mt19937_64 random(20240521);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-320, 307);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 100000; ++i) {
    double value = mantissa(random) * std::pow(10.0, exponent(random));
    if (i % 2 == 1) value = -value;
    CheckRoundTrip(value);
    // Arbitrary bit patterns, subnormals included (NaN and infinities are not read back).
    const double raw = std::bit_cast<double>(bits(random));
    if (std::isfinite(raw)) CheckRoundTrip(raw);
  }
}

TEST(RoundTrip, ValuesAroundTheFormBoundaries) {
  for (double boundary : {0.1, 1.0, 1e14, 1e15, 0.01, 1e-5, 1e300}) {
    double value = boundary;
    for (int step = 0; step < 200; ++step) value = std::nextafter(value, 0.0);
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(boundary);
      CheckRoundTrip(value);
      CheckRoundTrip(-value);
      value = std::nextafter(value, 2 * boundary);
    }
  }
}

// Magnitudes from about 1e-11 to 1e16 are rounded in exact integer arithmetic rather than by
// the general conversion: the cell state lives there. Dense random values, exact ties at the
// last printed digit (integers plus one half near 1e14, 16-digit binary fractions) and the
// powers of ten and their neighbours must all come out as the C library rounds them.
TEST(RoundTrip, ExactRoundingRangeAgreesWithTheCLibrary) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-12, 16);
  for (int i = 0; i < 100000; ++i) {
    CheckRoundTrip(mantissa(random) * std::pow(10.0, exponent(random)));
  }
  // 123456789012345.5 is exactly representable: a tie at the 15th digit, rounded to even in
  // both directions (..45.5 up to ..46, ..44.5 down to ..44).
  for (double tie = 123456789012340.5; tie < 123456789012350.0; tie += 1.0) CheckRoundTrip(tie);
  // k / 2^20 with a 16-digit decimal expansion ending in 5.
  for (int k = 1; k < 2000; k += 7) CheckRoundTrip(0.01 + k / 1048576.0);
  double power = 1e-11;
  for (int p = -11; p <= 16; ++p, power *= 10.0) {
    double value = power;
    for (int step = 0; step < 20; ++step) value = std::nextafter(value, 0.0);
    for (int step = 0; step < 40; ++step) {
      CheckRoundTrip(value);
      value = std::nextafter(value, 2 * power);
    }
  }
}

// The float field reads back as the decimal it shows (1.7 the double nearest 1.7, not the
// widened float).
TEST(RoundTrip, FloatReadsBackAsItsDecimal) {
  std::string text;
  const WriteItem items[] = {1.7f, 3.0e-5f};
  append_free_format(text, items);
  FreeFormatReader reader(text, "ICsCV.txt", unit::transfer_cv_read);
  double a = 0;
  double b = 0;
  ASSERT_EQ(reader.read({&a, &b}), 0);
  EXPECT_EQ(a, 1.7);
  EXPECT_EQ(b, 2.9999999e-5);  // the float nearest 3e-5 shows 2.9999999E-05
}

}  // namespace
}  // namespace cellfit::textio
