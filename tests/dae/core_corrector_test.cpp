#include <cmath>

#include "core_harness.hpp"
#include "test_support.hpp"

namespace cellfit::dae::testing {
namespace {

// y' = -y: dG/dY = 1, dG/dY' = 1, so J = 1 + c.
void Decay(const double&, const double* y, const double* yp, const double&, double* g, int&,
           double*, int*, void*) {
  g[0] = yp[0] + y[0];
}

// Runs one corrector call with lead coefficient cl = ratio * c_J after a first step, and
// returns the number of matrices formed during the call.
int MatricesFormed(double ratio) {
  CoreHarness core(1, Decay, 1e-6);
  double y = 1.0, yp = -1.0;
  core.Start(0.0, &y, &yp, 0.125);
  EXPECT_EQ(core.Step(&y, &yp, 10.0), 1);
  auto rwork = core.rwork();
  auto iwork = core.iwork();
  // H0 and its reductions are powers of 2, so c_J = 1 / H is one too and ratio * c_J is exact.
  const double cj = rwork[rw::matrix_lead_coef];
  EXPECT_EQ(std::ilogb(cj), std::log2(cj));
  EXPECT_EQ(iwork[iw::matrix_state], 1);
  const double cl = ratio * cj;
  const int before = iwork[iw::matrix_count];
  rwork[rw::lead_coef] = cl;
  int idid = 1;
  double enorm = 0.0;
  // Order 1 with the history left by the first step; only the matrix decision matters here.
  detail::corrector_solve(2.0, &y, &yp, core.callback, 1.0, core.info, idid, 1, cl, 0.5, enorm,
                          core.work);
  EXPECT_EQ(iwork[iw::matrix_state], 1);
  return iwork[iw::matrix_count] - before;
}

TEST(CoreCorrector, MatrixKeptInsideRatioWindowAndRenewedOutside) {
  const struct {
    double ratio;
    int formed;
  } cases[] = {
      {1.0, 0},
      {0.6, 0},
      {1.6666666666666667, 0},
      {std::nextafter(0.6, 0.0), 1},
      {std::nextafter(1.6666666666666667, 2.0), 1},
      {4.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    // On this linear problem the factor 2 / (1 + cl / cJ) turns the old matrix 1 + c_J into
    // the exact one, so the iteration converges and no retry forms a matrix either.
    EXPECT_EQ(MatricesFormed(c.ratio), c.formed);
  }
}

}  // namespace
}  // namespace cellfit::dae::testing
