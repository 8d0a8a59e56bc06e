// The in-memory hand-over against the transfer file: for states in every form the free-format
// writer gives a double (fixed, exponent, zero, subnormal, beyond the double range once
// rounded, not finite) and for random bit patterns, the state the next step starts from, the
// return value and any error report are exactly what writing the file and reading it back
// with read_transfer_state give.
#include "../../cellmodel/src/memory_transfer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"
#include "test_support.hpp"

namespace cellfit::cellmodel {
namespace {

using State = std::array<double, kStateSize>;

// What a reading gave: the state, whether it was taken, or the error report.
struct Reading {
  State y;
  bool taken = false;
  std::string error;
};

bool operator==(const Reading& a, const Reading& b) {
  return std::memcmp(a.y.data(), b.y.data(), sizeof(State)) == 0 && a.taken == b.taken &&
         a.error == b.error;
}

void PrintTo(const Reading& r, std::ostream* out) {
  *out << (r.taken ? "taken" : "not taken") << " [" << r.error << "]";
  for (double v : r.y) *out << " " << std::hexfloat << v;
}

// Y as it was before the reading: a value no reading gives, so that a kept value shows.
constexpr State kBefore = {-7, -7, -7, -7, -7, -7, -7};

template <class Read>
Reading Take(const Read& read) {
  Reading r{kBefore, false, ""};
  try {
    r.taken = read(r.y.data());
  } catch (const textio::FatalInputError& error) {
    r.error = error.what();
  }
  return r;
}

// The seventh item's line, as the step writing the state formats it.
std::string LastLine(const textio::WriteItem& seventh) {
  std::string line;
  const std::array<textio::WriteItem, 1> item = {seventh};
  textio::append_free_format(line, item);
  return line;
}

void ExpectSameAsFile(const State& y, const std::string& last_line) {
  cellfit::testing::ScratchDirectory dir;
  std::string text;
  detail::append_transfer_text(text, y.data(), last_line);
  cellfit::testing::WriteFile(kChargeTransferFile, text);
  const Reading file = Take([](double* out) {
    return read_transfer_state(kChargeTransferFile, textio::unit::transfer_cv_read, out);
  });

  detail::MemoryTransfer memory(kChargeTransferFile, textio::unit::transfer_cv_read);
  memory.write(y.data(), last_line);
  EXPECT_EQ(Take([&](double* out) { return memory.take_state(out); }), file) << text;
  // Taken once: a second take finds nothing, like the deleted file.
  const Reading nothing{kBefore, false, ""};
  EXPECT_EQ(Take([&](double* out) { return memory.take_state(out); }), nothing);
}

TEST(MemoryTransfer, TakesWhatTheTransferFileGives) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double max = std::numeric_limits<double>::max();
  constexpr double tiny = std::numeric_limits<double>::denorm_min();
  const struct {
    const char* name;
    State y;  // y7: the seventh item when it is a double
  } cases[] = {
      {"a charged cell", {0.001, 93.9, 99.9, 0.001, 8000.0, 8000.0, 0.02}},
      {"fixed-form limits", {0.1, 0.09999999999999999, 99999999999999.9, 1e15, 1.0, -0.1, 0.3}},
      {"zeros and signs", {0.0, -0.0, -1.5, -1e-300, -8000.0, 1e300, -0.02}},
      {"subnormal", {tiny, -tiny, 2.2250738585072014e-308, 1e-310, 4.9e-324, 1e-320, 1e-5}},
      {"rounds beyond the double range", {max, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}},
      {"rounds beyond the range, negative", {1.0, 1.0, 1.0, 1.0, 1.0, -max, 1.0}},
      {"not a number", {1.0, 2.0, nan, 4.0, 5.0, 6.0, 7.0}},
      {"infinite", {1.0, 2.0, 3.0, 4.0, -inf, 6.0, 7.0}},
      {"not a number as the seventh item", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, nan}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsFile(c.y, LastLine(c.y[6]));  // the charge step's hand-over: the current
    ExpectSameAsFile(c.y, LastLine(1.7f));    // the hold step's: 1.7 as a single
  }
}

TEST(MemoryTransfer, TakesWhatTheTransferFileGivesForRandomDoubles) {
  // Random bit patterns cover every exponent and digit string; 300 states of 6 values.
  std::mt19937_64 random(20240613);
  for (int n = 0; n < 300; ++n) {
    State y;
    for (double& v : y) {
      do {
        v = std::bit_cast<double>(random());
      } while (!std::isfinite(v));
    }
    SCOPED_TRACE(n);
    ExpectSameAsFile(y, LastLine(y[6]));
  }
}

}  // namespace
}  // namespace cellfit::cellmodel
