#include "number_formatting.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

namespace cellfit::textio::detail {
namespace {

// Room for the longest field text built here: a sign, 17 digits, a point, the letter and a
// 4-character exponent for the free-format fields, or a D field of up to kMaxDigits digits.
constexpr int kMaxDigits = 40;
using Buffer = std::array<char, 64>;

// The decimal digits and exponent of a magnitude rounded to a number of significant digits.
struct Decimal {
  std::array<char, kMaxDigits + 1> digits{};  // the significant digits, no point
  int count = 0;
  int exponent = 0;  // value = d.ddd * 10^exponent
};

template <typename Real>
Decimal round_with_to_chars(Real magnitude, int significant) {
  Buffer text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), magnitude,
                                       std::chars_format::scientific, significant - 1);
  (void)ec;  // the buffer always suffices
  Decimal decimal;
  const char* p = text.data();
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[static_cast<std::size_t>(decimal.count++)] = *p;
  }
  // p is at 'e'; from_chars reads the signed exponent that follows (it rejects a '+').
  ++p;
  if (*p == '+') ++p;
  std::from_chars(p, end, decimal.exponent);
  return decimal;
}

constexpr int kMaxExactScale = 27;  // 5^27 < 2^63

constexpr std::array<std::uint64_t, kMaxExactScale + 1> powers_of(std::uint64_t base) {
  std::array<std::uint64_t, kMaxExactScale + 1> powers{};
  std::uint64_t power = 1;
  for (auto& p : powers) {
    p = power;
    power *= base;
  }
  return powers;
}
constexpr auto kPowersOf5 = powers_of(5);
constexpr auto kPowersOf10 = powers_of(10);  // exact up to 10^19; used up to 10^17

// 10^k for k in -kPowerTableOffset..kPowerTableOffset as doubles no greater than 10^k: exact
// from 10^0 on, the double just below the correctly rounded quotient 1 / 10^-k before.
constexpr int kPowerTableOffset = 22;  // 10^22 is the largest power of ten a double holds
constexpr std::array<double, 2 * kPowerTableOffset + 1> kPowersOf10Below = [] {
  std::array<double, 2 * kPowerTableOffset + 1> powers{};
  double power = 1.0;
  for (int k = 0; k <= kPowerTableOffset; ++k) {
    powers[static_cast<std::size_t>(kPowerTableOffset + k)] = power;
    const double quotient = 1.0 / power;  // correctly rounded: power is exact
    if (k > 0) {
      powers[static_cast<std::size_t>(kPowerTableOffset - k)] =
          std::bit_cast<double>(std::bit_cast<std::uint64_t>(quotient) - 1);
    }
    power *= 10.0;
  }
  return powers;
}();

// The eight decimal digits of `value` (< 10^8, zero padded) as characters in one word, the
// first digit in the lowest byte: the two halves of four digits, their two pairs and the two
// digits of every pair are split in parallel lanes of the word (multiplications by 10486 /
// 2^20 and 103 / 2^10 divide by 100 and by 10 exactly in these ranges).
std::uint64_t eight_digits(std::uint32_t value) {
  const std::uint64_t halves = (value / 10000) | (std::uint64_t{value % 10000} << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007F;
  const std::uint64_t pairs = hundreds | ((halves - 100 * hundreds) << 16);
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;
  return (tens | ((pairs - 10 * tens) << 8)) + 0x3030303030303030;
}

void put_eight(char* p, std::uint32_t value) {
  std::uint64_t word = eight_digits(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &word, sizeof word);
  } else {
    for (int i = 0; i < 8; ++i, word >>= 8) p[i] = static_cast<char>(word & 0xFF);
  }
}

// Writes the 16 decimal digits of `value` (< 10^16, zero padded) at p[0..16).
[[gnu::always_inline]] inline void put_sixteen(char* p, std::uint64_t value) {
  put_eight(p, static_cast<std::uint32_t>(value / 100000000));
  put_eight(p + 8, static_cast<std::uint32_t>(value % 100000000));
}

// Writes the `count` (at most 17) lowest decimal digits of `value` (zero padded) just before
// `end`.
void emit_digits(char* end, std::uint64_t value, int count) {
  constexpr std::uint64_t kSixteenDigits = 10000000000000000;  // 10^16
  char digits[17];
  digits[0] = static_cast<char>('0' + value / kSixteenDigits % 10);
  put_sixteen(digits + 1, value % kSixteenDigits);
  std::copy_n(digits + 17 - count, count, end - count);
}

// The rounding of a double to `significant` (at most 17) digits in exact integer arithmetic:
// magnitude = m 2^e, so magnitude 10^s = m 5^s 2^(e+s) is an exact 128-bit product whose
// rounding to an integer (ties to even, as to_chars rounds) gives the digits as the integer
// `digits` in [10^(significant-1), 10^significant), with magnitude ~ digits 10^(exponent -
// significant + 1). It covers the magnitudes whose scale s stays within 0..27 (about 1e-11
// to 1e16) and is several times faster than the general conversion, which matters because
// the cell state is printed into the transfer files after every output. Returns false for
// magnitudes outside that range.
[[gnu::always_inline]] inline bool round_exactly(double magnitude, int significant,
                                                 std::uint64_t& digits, int& exponent) {
  __extension__ typedef unsigned __int128 Wide;  // a GCC and Clang extension
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const auto biased_exponent = static_cast<int>(bits >> 52);
  if (biased_exponent == 0) return false;  // subnormal
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int e = biased_exponent - 1075;  // magnitude = m 2^e
  // magnitude < 2^(e + 53), so k = floor((e + 53) log10 2) (78913 / 2^18 is log10 2 to
  // within 1e-7, enough for every double exponent) is floor(log10(x)) or one more; a
  // comparison with 10^k settles which. A power of ten below 1 is compared in its double just
  // under it, so that the comparison can only leave k one too high, and then the digits come
  // out one short and k is lowered once more.
  int k = ((e + 53) * 78913) >> 18;
  if (k >= -kPowerTableOffset && k <= kPowerTableOffset &&
      magnitude < kPowersOf10Below[static_cast<std::size_t>(k + kPowerTableOffset)]) {
    --k;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int scale = significant - 1 - k;
    if (scale < 0 || scale > kMaxExactScale) return false;
    const Wide product = static_cast<Wide>(m) * kPowersOf5[static_cast<std::size_t>(scale)];
    const int shift = e + scale;
    const Wide lowest = kPowersOf10[static_cast<std::size_t>(significant - 1)];
    const Wide limit = kPowersOf10[static_cast<std::size_t>(significant)];
    Wide n = 0;
    Wide remainder = 0;
    Wide half = 0;
    if (shift >= 0) {
      if (shift > 0 && (product >> (127 - shift)) != 0) return false;
      n = product << shift;
    } else {
      const int right = -shift;
      if (right >= 127) return false;
      n = product >> right;
      remainder = product - (n << right);
      half = static_cast<Wide>(1) << (right - 1);
    }
    // The scale is decided on the digits before rounding: at one scale too coarse a value
    // just below a power of ten would round up to exactly `lowest` and pass for a full set.
    if (n < lowest) {
      --k;
      continue;
    }
    if (remainder > half || (remainder == half && half != 0 && (n & 1) != 0)) ++n;
    digits = static_cast<std::uint64_t>(n);
    if (n >= limit) {  // the rounding carried into a new leading digit: 10^significant
      digits = static_cast<std::uint64_t>(lowest);
      ++k;
    }
    exponent = k;
    return true;
  }
  return false;
}

bool round_exactly(double magnitude, int significant, Decimal& decimal) {
  std::uint64_t digits = 0;
  if (!round_exactly(magnitude, significant, digits, decimal.exponent)) return false;
  decimal.count = significant;
  emit_digits(decimal.digits.data() + significant, digits, significant);
  return true;
}

// The decimal digits and exponent of |value| rounded to `significant` digits, correctly
// rounded on the exact binary value, ties to even.
template <typename Real>
Decimal round_to_digits(Real magnitude, int significant) {
  if constexpr (std::is_same_v<Real, double>) {
    Decimal decimal;
    if (significant <= 17 && round_exactly(magnitude, significant, decimal)) {
      return decimal;
    }
  }
  return round_with_to_chars(magnitude, significant);
}

// Appends `value` with at least `min_digits` digits (zero padded) at `p`; returns the end.
char* put_unsigned(char* p, unsigned value, int min_digits) {
  std::array<char, 16> digits{};
  int count = 0;
  do {
    digits[static_cast<std::size_t>(count++)] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count < min_digits) digits[static_cast<std::size_t>(count++)] = '0';
  while (count > 0) *p++ = digits[static_cast<std::size_t>(--count)];
  return p;
}

struct GeneralLayout {
  int digits;           // significant digits of the fixed form (one more in the exponent form)
  int exponent_digits;  // digits of the exponent in the exponent form
  int fixed_columns;    // the fixed form is right-justified in these columns ...
  int width;            // ... and blank-filled up to the field width
};

constexpr GeneralLayout kDoubleLayout{15, 3, 19, kDoubleFieldWidth};
constexpr GeneralLayout kFloatLayout{7, 2, 11, kFloatFieldWidth};

// 1.1 times the power of ten where the fixed form ends (1e15 for doubles, 1e7 for floats).
constexpr double layout_upper(const GeneralLayout& layout) {
  double power = 1.1;
  for (int i = 0; i < layout.digits; ++i) power *= 10.0;
  return power;
}

// Finishes the exponent form d.ddd...E+eee after the sign already at p in text.
void append_exponent_form(std::string& out, char* p, Buffer& text, const Decimal& longer,
                          const GeneralLayout& layout) {
  *p++ = longer.digits[0];
  *p++ = '.';
  p = std::copy_n(longer.digits.data() + 1, longer.count - 1, p);
  *p++ = 'E';
  *p++ = longer.exponent < 0 ? '-' : '+';
  p = put_unsigned(p, static_cast<unsigned>(std::abs(longer.exponent)), layout.exponent_digits);
  append_right_justified(
      out, std::string_view(text.data(), static_cast<std::size_t>(p - text.data())), layout.width);
}

template <typename Real>
void append_general(std::string& out, Real value, const GeneralLayout& layout) {
  if (std::isnan(value) || std::isinf(value)) {
    const std::string_view word =
        std::isnan(value) ? "NaN" : (std::signbit(value) ? "-Infinity" : "Infinity");
    out.push_back(' ');
    out.append(word);
    out.append(static_cast<std::size_t>(layout.width) - word.size() - 1, ' ');
    return;
  }

  Buffer text{};
  char* p = text.data();
  if (value == 0) {
    // Either sign of zero: 0.000...E+000, no minus sign.
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, layout.digits, '0');
    *p++ = 'E';
    *p++ = '+';
    p = std::fill_n(p, layout.exponent_digits, '0');
    append_right_justified(out,
                           std::string_view(text.data(), static_cast<std::size_t>(p - text.data())),
                           layout.width);
    return;
  }

  const Real magnitude = std::fabs(value);
  if (std::signbit(value)) *p++ = '-';
  // The form is chosen on the value rounded to the fixed form's digits, so that a carry into a
  // new leading digit (0.0999... -> 0.100, 999...9.9 -> 1.0E+015) counts at its new magnitude.
  // Far from the two boundaries of the fixed form only the exponent form's own rounding is
  // needed, unless its first digits are all nines (then the shorter rounding may carry).
  const bool exponent_form_certain =
      magnitude < static_cast<Real>(0.09) || magnitude > static_cast<Real>(layout_upper(layout));
  if (exponent_form_certain) {
    Decimal longer = round_to_digits(magnitude, layout.digits + 1);
    if (std::find_if(longer.digits.data(), longer.digits.data() + layout.digits,
                     [](char c) { return c != '9'; }) != longer.digits.data() + layout.digits) {
      append_exponent_form(out, p, text, longer, layout);
      return;
    }
  }
  const Decimal rounded = round_to_digits(magnitude, layout.digits);
  if (rounded.exponent >= -1 && rounded.exponent < layout.digits) {
    const int before_point = rounded.exponent + 1;  // 0 for values below 1
    if (before_point == 0) *p++ = '0';
    p = std::copy_n(rounded.digits.data(), before_point, p);
    *p++ = '.';
    p = std::copy_n(rounded.digits.data() + before_point, rounded.count - before_point, p);
    append_right_justified(out,
                           std::string_view(text.data(), static_cast<std::size_t>(p - text.data())),
                           layout.fixed_columns);
    out.append(static_cast<std::size_t>(layout.width - layout.fixed_columns), ' ');
    return;
  }

  // Exponent form with one digit more. Its magnitude is that of the shorter rounding: when only
  // the shorter one carried (the value lies just below a power of ten), the longer mantissa
  // rounded at that magnitude is exactly 1.000...
  Decimal longer = round_to_digits(magnitude, layout.digits + 1);
  if (longer.exponent != rounded.exponent) {
    longer.digits.fill('0');
    longer.digits[0] = '1';
    longer.exponent = rounded.exponent;
  }
  append_exponent_form(out, p, text, longer, layout);
}

}  // namespace

void append_right_justified(std::string& out, std::string_view text, int width) {
  const auto columns = static_cast<std::size_t>(std::max(width, 0));
  if (text.size() > columns) {
    out.append(columns, '*');
    return;
  }
  out.append(columns - text.size(), ' ');
  out.append(text);
}

void append_integer_field(std::string& out, std::int64_t value, int width) {
  Buffer text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
  (void)ec;
  append_right_justified(
      out, std::string_view(text.data(), static_cast<std::size_t>(end - text.data())), width);
}

namespace {

constexpr int kFixedDigits = kDoubleLayout.digits;  // 15; the exponent form has 16

// The fixed form of a double with 0.1 <= |value| < 9.9e14 written into `field` (24 blanks),
// the way the cell state goes into the transfer files after every output. The same exact
// rounding as round_exactly, narrowed to this range: the scale s = 14 - floor(log10 |value|)
// lies in 0..15, so m 5^s fits in 88 bits and the digits are its bits above the 3rd to 41st.
// Returns false, with the field untouched, for the values this does not settle (outside the
// range, or rounding up to a new power of ten); the general path takes those.
bool put_fixed_field(char* field, double value) {
  constexpr auto kBitsOf = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t magnitude_bits = bits & ~kSignBit;
  // Positive doubles are ordered as their bit patterns; NaN and infinity lie above.
  if (magnitude_bits < kBitsOf(0.1) || magnitude_bits >= kBitsOf(9.9e14)) return false;
  const double magnitude = std::bit_cast<double>(magnitude_bits);
  const std::uint64_t m =
      (magnitude_bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int e = static_cast<int>(magnitude_bits >> 52) - 1075;  // magnitude = m 2^e
  int k = ((e + 53) * 78913) >> 18;  // floor(log10(magnitude)) or one more, as below
  if (magnitude < kPowersOf10Below[static_cast<std::size_t>(k + kPowerTableOffset)]) --k;
  const int scale = kFixedDigits - 1 - k;
  __extension__ typedef unsigned __int128 Wide;
  const Wide product = static_cast<Wide>(m) * kPowersOf5[static_cast<std::size_t>(scale)];
  const int right = -(e + scale);  // 3..41 in this range
  const auto low = static_cast<std::uint64_t>(product);
  const auto high = static_cast<std::uint64_t>(product >> 64);
  std::uint64_t digits = (low >> right) | (high << (64 - right));
  const std::uint64_t remainder = low & ((std::uint64_t{1} << right) - 1);
  const std::uint64_t half = std::uint64_t{1} << (right - 1);
  if (remainder > half || (remainder == half && (digits & 1) != 0)) ++digits;
  if (digits < kPowersOf10[kFixedDigits - 1] || digits >= kPowersOf10[kFixedDigits]) return false;

  // d...d.d...d (or 0.ddd...) right-justified in the first 19 columns, then 5 blanks: the 15
  // digits (after a leading zero) go to the end of those columns, and the ones before the
  // point move one column left to make room for it.
  const int before_point = k + 1;
  char* first = field + (kDoubleLayout.fixed_columns - kFixedDigits - 1);
  put_sixteen(first, digits);
  for (int i = 0; i < before_point; ++i) first[i] = first[i + 1];
  first[before_point] = '.';
  if (before_point == 0) *--first = '0';
  if ((bits & kSignBit) != 0) first[-1] = '-';
  return true;
}

}  // namespace

void append_double_field(std::string& out, double value) {
  const std::size_t start = out.size();
  out.append(kDoubleFieldWidth, ' ');
  if (put_fixed_field(out.data() + start, value)) return;

  // The exponent form of a small value, written straight into the field when one rounding
  // decides everything; everything else (zero, NaN, infinities, the boundaries between the
  // forms, magnitudes outside the exact range) takes the general path.
  const double magnitude = std::fabs(value);
  constexpr std::uint64_t kAllNines = 999999999999999;  // 15 leading nines may mean a carry
  std::uint64_t digits = 0;
  int exponent = 0;
  if (magnitude < 0.09 && magnitude > 0.0 &&
      round_exactly(magnitude, kFixedDigits + 1, digits, exponent) && exponent < -1 &&
      digits / 10 != kAllNines) {
    // d.ddddddddddddddddE-eee right-justified in 24 columns: the 16 digits from the second
    // column on, then the first moved in front of the point.
    char* p = out.data() + start + (kDoubleFieldWidth - 22);
    if (std::signbit(value)) p[-1] = '-';
    put_sixteen(p + 1, digits);
    p[0] = p[1];
    p[1] = '.';
    p[17] = 'E';
    p[18] = '-';
    put_unsigned(p + 19, static_cast<unsigned>(-exponent), 3);
    return;
  }
  out.resize(start);
  append_general(out, value, kDoubleLayout);
}

void append_float_field(std::string& out, float value) {
  append_general(out, value, kFloatLayout);
}

void append_d_field(std::string& out, double value, int width, int digits) {
  if (digits < 1 || digits > kMaxDigits) {
    out.append(static_cast<std::size_t>(std::max(width, 0)), '*');
    return;
  }
  if (std::isnan(value)) {
    append_right_justified(out, "NaN", width);
    return;
  }
  if (std::isinf(value)) {
    append_right_justified(out, value < 0 ? "-Infinity" : "Infinity", width);
    return;
  }

  Buffer text{};
  char* p = text.data();
  if (std::signbit(value) && value != 0) *p++ = '-';
  *p++ = '0';
  *p++ = '.';
  int exponent = 0;
  if (value == 0) {
    p = std::fill_n(p, digits, '0');
  } else {
    // d.ddd * 10^e is 0.dddd * 10^(e+1); to_chars has already carried 9.99.. into 1.00..
    const Decimal rounded = round_to_digits(std::fabs(value), digits);
    p = std::copy_n(rounded.digits.data(), rounded.count, p);
    exponent = rounded.exponent + 1;
  }
  const auto exponent_magnitude = static_cast<unsigned>(std::abs(exponent));
  if (exponent_magnitude <= 99) *p++ = 'D';
  *p++ = exponent < 0 ? '-' : '+';
  p = put_unsigned(p, exponent_magnitude, exponent_magnitude <= 99 ? 2 : 3);
  append_right_justified(
      out, std::string_view(text.data(), static_cast<std::size_t>(p - text.data())), width);
}

}  // namespace cellfit::textio::detail
