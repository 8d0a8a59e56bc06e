#include <cmath>
#include <cstring>
#include <limits>

#include "cellfit/numerics.hpp"
#include "test_support.hpp"

namespace cellfit::numerics {
namespace {

TEST(VectorKernels, EmptyVectorsChangeNothing) {
  double x[2] = {1.0, 2.0};
  double y[2] = {3.0, 4.0};
  vector_axpy(0, 2.0, x, 1, y, 1);
  vector_scale(0, 2.0, y, 1);
  vector_copy(0, x, 1, y, 1);
  EXPECT_EQ(y[0], 3.0);
  EXPECT_EQ(y[1], 4.0);
  EXPECT_EQ(vector_dot(0, x, 1, y, 1), 0.0);
  EXPECT_EQ(index_of_max_abs(0, x, 1), 0);
  EXPECT_EQ(index_of_max_abs(1, x, 1), 1);
}

TEST(VectorKernels, AxpyWithZeroFactorKeepsYBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  double x[3] = {nan, inf, 1.0};
  double y[3] = {-0.0, 5.0, nan};
  double before[3];
  std::memcpy(before, y, sizeof y);
  vector_axpy(3, 0.0, x, 1, y, 1);
  EXPECT_EQ(std::memcmp(before, y, sizeof y), 0);
}

TEST(VectorKernels, NegativeIncrementsWalkBackwards) {
  const double x[3] = {1.0, 2.0, 3.0};
  double y[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  // x traversed backwards: logical element 1 is x[2]; y forward with stride 2.
  vector_copy(3, x, -1, y, 2);
  EXPECT_EQ(y[0], 3.0);
  EXPECT_EQ(y[2], 2.0);
  EXPECT_EQ(y[4], 1.0);
  double z[3] = {10.0, 20.0, 30.0};
  vector_axpy(3, 1.0, x, 1, z, -1);  // z[2] += 1, z[1] += 2, z[0] += 3
  EXPECT_EQ(z[0], 13.0);
  EXPECT_EQ(z[1], 22.0);
  EXPECT_EQ(z[2], 31.0);
  const double w[3] = {1.0, 10.0, 100.0};
  EXPECT_EQ(vector_dot(3, x, 1, w, -1), 100.0 + 20.0 + 3.0);
}

TEST(VectorKernels, DotAccumulatesInLogicalOrder) {
  // In doubles 1e16 - 1e16 + 0.5 is 0.5, while 0.5 - 1e16 + 1e16 is 0 (0.5 is below half the
  // spacing of doubles at 1e16), so the result shows the order of the additions.
  const double x[3] = {1e16, -1e16, 0.5};
  const double ones[3] = {1.0, 1.0, 1.0};
  EXPECT_EQ(vector_dot(3, x, 1, ones, 1), 0.5);
  EXPECT_EQ(vector_dot(3, x, -1, ones, 1), 0.0);
}

TEST(VectorKernels, ScaleAndIndexOfMaxAbsWithStride) {
  double x[6] = {1.0, 99.0, -4.0, 99.0, 4.0, 99.0};
  EXPECT_EQ(index_of_max_abs(3, x, 2), 2);  // |-4| and |4| tie: first wins
  vector_scale(3, -0.5, x, 2);
  EXPECT_EQ(x[0], -0.5);
  EXPECT_EQ(x[2], 2.0);
  EXPECT_EQ(x[4], -2.0);
  EXPECT_EQ(x[1], 99.0);
}

}  // namespace
}  // namespace cellfit::numerics
