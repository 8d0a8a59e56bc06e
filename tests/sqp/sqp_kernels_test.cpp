// Small kernels of the optimizer: the scaled norm, plane rotations and the rank-one update of
// a packed L D L' factor.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "../../sqp/src/sqp_internal.hpp"
#include "test_support.hpp"

namespace cellfit::sqp::detail {
namespace {

using cellfit::testing::ExpectClose;

constexpr double kEps = std::numeric_limits<double>::epsilon();

TEST(SqpNorm2, ScalesAgainstUnderflowAndOverflow) {
  const double three_four[] = {3.0, 4.0};
  EXPECT_EQ(sqp_norm2(2, three_four, 1), 5.0);  // 9 + 16 = 25 is exact

  const double tiny[] = {1e-12, 0.0};
  ExpectClose(1e-12, sqp_norm2(2, tiny, 1), 1e-12 * kEps, "(1e-12, 0)");

  // Squares of 1e200 overflow; the norm of (1e200, 1e200, 1) is sqrt(2) 1e200.
  const double huge[] = {1.0, 1e200, 1e200};
  const double norm = sqp_norm2(3, huge, 1);
  EXPECT_TRUE(std::isfinite(norm));
  ExpectClose(std::sqrt(2.0) * 1e200, norm, 4 * kEps * 1e200, "huge");

  // Squares of 1e-200 underflow to 0; leading zeros are skipped, small elements rescaled.
  const double small[] = {0.0, 3e-200, 0.0, 4e-200};
  ExpectClose(5e-200, sqp_norm2(4, small, 1), 4 * kEps * 5e-200, "small");

  // A small element followed by a normal one: the scaled sum is converted back.
  const double mixed[] = {1e-300, 3.0, 4.0};
  ExpectClose(5.0, sqp_norm2(3, mixed, 1), 4 * kEps * 5.0, "mixed");

  // Increment and empty vector.
  const double strided[] = {3.0, 99.0, 4.0};
  EXPECT_EQ(sqp_norm2(2, strided, 2), 5.0);
  EXPECT_EQ(sqp_norm2(0, strided, 1), 0.0);
}

TEST(Givens, ConstructsRotationsWithTheSignOfTheLargerElement) {
  struct Case {
    double a, b, cs, sn, r;
  };
  const Case cases[] = {
      {3.0, 4.0, 0.6, 0.8, 5.0},
      {-3.0, 4.0, -0.6, 0.8, 5.0},
      {-4.0, 3.0, 0.8, -0.6, -5.0},
      {0.0, 0.0, 1.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "a = " << c.a << ", b = " << c.b);
    double cs = 0.0;
    double sn = 0.0;
    double r = 0.0;
    givens_construct(c.a, c.b, cs, sn, r);
    ExpectClose(c.cs, cs, 2 * kEps, "cs");
    ExpectClose(c.sn, sn, 2 * kEps, "sn");
    ExpectClose(c.r, r, 8 * kEps, "r");
    double x = c.a;
    double y = c.b;
    givens_apply(1, &x, 1, &y, 1, cs, sn);
    ExpectClose(c.r, x, 8 * kEps, "rotated x");
    ExpectClose(0.0, y, 8 * kEps, "rotated y");
  }
}

// Dense symmetric matrix of a packed factor (column by column, D on the diagonal).
std::vector<double> DenseFromPacked(int n, const std::vector<double>& packed) {
  std::vector<double> unit(static_cast<size_t>(n * n), 0.0);
  std::vector<double> d(static_cast<size_t>(n));
  int k = 0;
  for (int j = 0; j < n; ++j) {
    d[static_cast<size_t>(j)] = packed[static_cast<size_t>(k++)];
    unit[static_cast<size_t>(j + j * n)] = 1.0;
    for (int i = j + 1; i < n; ++i)
      unit[static_cast<size_t>(i + j * n)] = packed[static_cast<size_t>(k++)];
  }
  std::vector<double> b(static_cast<size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int k2 = 0; k2 < n; ++k2) {
        sum += unit[static_cast<size_t>(i + k2 * n)] * d[static_cast<size_t>(k2)] *
               unit[static_cast<size_t>(j + k2 * n)];
      }
      b[static_cast<size_t>(i + j * n)] = sum;
    }
  }
  return b;
}

std::vector<double> Diagonal(int n, const std::vector<double>& packed) {
  std::vector<double> d;
  for (int j = 0, k = 0; j < n; k += n - j, ++j) d.push_back(packed[static_cast<size_t>(k)]);
  return d;
}

// L D L' + sigma z z' for both signs and both branches of the update (sigma = 50 makes D
// grow by more than 4, sigma = 0.1 does not); the downdate undoes the update.
TEST(LdlRankOneUpdate, AgreesWithTheDenseModification) {
  const int n = 4;
  std::mt19937 generator(12345);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (double sigma : {0.1, 1.0, 50.0}) {
    SCOPED_TRACE(::testing::Message() << "sigma = " << sigma);
    std::vector<double> packed;
    for (int j = 0; j < n; ++j) {
      packed.push_back(0.5 + std::fabs(uniform(generator)));
      for (int i = j + 1; i < n; ++i) packed.push_back(uniform(generator));
    }
    std::vector<double> z(n);
    for (double& zi : z) zi = uniform(generator);
    const std::vector<double> before = DenseFromPacked(n, packed);

    std::vector<double> work(n, 7.0);
    std::vector<double> zz = z;
    ldl_rank_one_update(n, packed.data(), zz.data(), sigma, work.data());
    EXPECT_EQ(work, std::vector<double>(n, 7.0)) << "positive update touched its work space";
    const std::vector<double> updated = DenseFromPacked(n, packed);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const double expected = before[static_cast<size_t>(i + j * n)] +
                                sigma * z[static_cast<size_t>(i)] * z[static_cast<size_t>(j)];
        ExpectClose(expected, updated[static_cast<size_t>(i + j * n)], 1e-13 * (1.0 + sigma),
                    "after +sigma z z'");
      }
    }

    zz = z;
    ldl_rank_one_update(n, packed.data(), zz.data(), -sigma, work.data());
    const std::vector<double> restored = DenseFromPacked(n, packed);
    for (int i = 0; i < n * n; ++i) {
      ExpectClose(before[static_cast<size_t>(i)], restored[static_cast<size_t>(i)],
                  1e-12 * (1.0 + sigma), "after -sigma z z'");
    }
    for (double d : Diagonal(n, packed)) EXPECT_GT(d, 0.0);
  }
}

// A downdate to a singular matrix (the identity minus e1 e1') keeps D positive.
TEST(LdlRankOneUpdate, KeepsDPositiveAtTheEdgeOfDefiniteness) {
  std::vector<double> packed = {1.0, 0.0, 1.0};  // identity of order 2
  std::vector<double> z = {1.0, 0.0};
  std::vector<double> work(2);
  ldl_rank_one_update(2, packed.data(), z.data(), -1.0, work.data());
  EXPECT_GT(packed[0], 0.0);
  EXPECT_LE(packed[0], 1e-15);
  EXPECT_EQ(packed[2], 1.0);
}

TEST(LdlRankOneUpdate, ZeroSigmaChangesNothing) {
  std::vector<double> packed = {2.0, 0.5, 3.0};
  std::vector<double> z = {1.0, 2.0};
  std::vector<double> work = {9.0, 9.0};
  ldl_rank_one_update(2, packed.data(), z.data(), 0.0, work.data());
  EXPECT_EQ(packed, (std::vector<double>{2.0, 0.5, 3.0}));
  EXPECT_EQ(z, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(work, (std::vector<double>{9.0, 9.0}));
}

}  // namespace
}  // namespace cellfit::sqp::detail
