#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

#include "cellfit/numerics.hpp"
#include "cellfit/textio.hpp"
#include "test_support.hpp"

namespace cellfit::numerics {
namespace {

using cellfit::testing::ExpectClose;

// Factors `a` (n x n, column-major) while capturing the console.
struct Factored {
  std::vector<double> a;
  std::vector<int> pivots;
  int info = -1;
  std::string console;
};

Factored Factor(std::vector<double> a, int n) {
  Factored f;
  f.a = std::move(a);
  f.pivots.assign(static_cast<std::size_t>(n), -1);
  std::ostringstream out;
  {
    textio::ScopedConsoleRedirect redirect(out);
    dense_lu_factor(f.a.data(), n, n, f.pivots.data(), f.info);
  }
  f.console = out.str();
  return f;
}

TEST(DenseLuFactor, AllZeroMatrixPrintsOnceAndReportsLastColumn) {
  const Factored f = Factor(std::vector<double>(9, 0.0), 3);
  EXPECT_EQ(f.info, 3);
  EXPECT_EQ(f.pivots, (std::vector<int>{1, 2, 3}));
  std::ostringstream expected;
  textio::free_format_write(expected, {"All zero matrix"});
  EXPECT_EQ(f.console, expected.str());
  EXPECT_NE(f.console.find("All zero matrix"), std::string::npos);
}

TEST(DenseLuFactor, NanIsNotZeroForTheMessage) {
  const Factored f = Factor({0.0, std::nan(""), 0.0, 0.0}, 2);
  EXPECT_TRUE(f.console.empty());
}

TEST(DenseLuFactor, OneByOne) {
  const Factored zero = Factor({0.0}, 1);
  EXPECT_EQ(zero.info, 1);
  EXPECT_EQ(zero.pivots[0], 1);
  const Factored nonzero = Factor({-3.0}, 1);
  EXPECT_EQ(nonzero.info, 0);
  EXPECT_EQ(nonzero.pivots[0], 1);
  EXPECT_TRUE(nonzero.console.empty());
  double b = 6.0;
  dense_lu_solve(nonzero.a.data(), 1, 1, nonzero.pivots.data(), &b, 0);
  EXPECT_EQ(b, -2.0);
}

TEST(DenseLuFactor, PivotTieChoosesSmallerRow) {
  // Column 1 is (1, -4, 4): rows 2 and 3 tie in magnitude, row 2 wins.
  const Factored f = Factor({1.0, -4.0, 4.0, 2.0, 1.0, 0.0, 0.0, 3.0, 1.0}, 3);
  EXPECT_EQ(f.info, 0);
  EXPECT_EQ(f.pivots[0], 2);
  // U(1,1) is the pivot, the multipliers are stored negated: -(1/-4), -(4/-4).
  EXPECT_EQ(f.a[0], -4.0);
  EXPECT_EQ(f.a[1], 0.25);
  EXPECT_EQ(f.a[2], 1.0);
  EXPECT_EQ(f.pivots[2], 3);
}

TEST(DenseLuFactor, ZeroFirstColumnLeavesItAndReportsIt) {
  const Factored f = Factor({0.0, 0.0, 1.0, 2.0}, 2);
  EXPECT_EQ(f.info, 1);
  EXPECT_TRUE(f.console.empty());
  EXPECT_EQ(f.a, (std::vector<double>{0.0, 0.0, 1.0, 2.0}));
  // Both pivots zero: the largest k is reported.
  const Factored g = Factor({0.0, 0.0, 1.0, 0.0}, 2);
  EXPECT_EQ(g.info, 2);
}

TEST(DenseLuSolve, RandomWellConditionedSystemsAgainstKnownSolution) {
  std::mt19937_64 rng(20240607);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (int n : {2, 3, 7, 12}) {
    SCOPED_TRACE(n);
    // Diagonally dominant, so the condition number is small (below about 10) and the solve is
    // backward stable: the error stays within a few hundred ulps of the unit-size solution.
    std::vector<double> a(static_cast<std::size_t>(n * n));
    for (double& v : a) v = dist(rng);
    for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(i * n + i)] += 2.0 * n;
    std::vector<double> x(static_cast<std::size_t>(n));
    for (double& v : x) v = dist(rng);
    std::vector<double> b(static_cast<std::size_t>(n), 0.0), bt = b;
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        b[static_cast<std::size_t>(i)] += a[static_cast<std::size_t>(i + j * n)] * x[j];
        bt[static_cast<std::size_t>(j)] += a[static_cast<std::size_t>(i + j * n)] * x[i];
      }
    }
    Factored f = Factor(a, n);
    ASSERT_EQ(f.info, 0);
    dense_lu_solve(f.a.data(), n, n, f.pivots.data(), b.data(), 0);
    dense_lu_solve(f.a.data(), n, n, f.pivots.data(), bt.data(), 1);
    for (int i = 0; i < n; ++i) {
      ExpectClose(x[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)], 1e-13, "A x");
      ExpectClose(x[static_cast<std::size_t>(i)], bt[static_cast<std::size_t>(i)], 1e-13, "A'x");
    }
  }
}

TEST(DenseLuSolve, PivotingIsNeededForZeroLeadingElement) {
  // A = [0 1; 1 1], x = (2, 3): b = (3, 5). Without a row swap the first pivot is zero.
  Factored f = Factor({0.0, 1.0, 1.0, 1.0}, 2);
  ASSERT_EQ(f.info, 0);
  EXPECT_EQ(f.pivots[0], 2);
  double b[2] = {3.0, 5.0};
  dense_lu_solve(f.a.data(), 2, 2, f.pivots.data(), b, 0);
  EXPECT_EQ(b[0], 2.0);
  EXPECT_EQ(b[1], 3.0);
}

}  // namespace
}  // namespace cellfit::numerics
