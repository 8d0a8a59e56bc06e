// NaN from a residual function that does not set IRES: the norms, the corrector, the error
// test and the initial-value computation must count it as a failure, so that no call reports
// success (IDID > 0) with a non-finite Y or YPRIME.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "../../dae/src/integrator_core.hpp"
#include "cellfit/textio.hpp"
#include "dae_run.hpp"
#include "test_support.hpp"

namespace cellfit::dae::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool AllFinite(const std::vector<double>& v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

TEST(CoreNanSafety, NormIsNaNWhenAnyTermIsNaNAndNaNWeightsAreRefused) {
  const double rwt[3] = {1.0, 2.0, 4.0};
  const double all_nan[3] = {kNaN, kNaN, kNaN};  // once had norm 0: "converged"
  const double one_nan[3] = {1.0, kNaN, 0.0};
  const double weights_ok[3] = {1.0, 1.0, 1.0};
  const double nan_weight[3] = {1.0, kNaN, 1.0};
  EXPECT_TRUE(std::isnan(detail::weighted_rms_norm(3, all_nan, rwt, nullptr, nullptr)));
  EXPECT_TRUE(std::isnan(detail::weighted_rms_norm(3, one_nan, rwt, nullptr, nullptr)));
  EXPECT_TRUE(std::isnan(detail::weighted_rms_norm(3, weights_ok, nan_weight, nullptr, nullptr)));
  double wt[3] = {1.0, kNaN, 2.0};
  int ier = 0;
  detail::invert_weights(3, wt, ier);
  EXPECT_EQ(ier, 2);
  EXPECT_EQ(wt[0], 1.0);  // unchanged
}

std::string Quiet(DaeRun& run, double tout) {
  std::ostringstream out;
  textio::ScopedConsoleRedirect redirect(out);
  run.Call(tout);
  return out.str();
}

// y1' = -1 from y1(0) = 1, so y1 = 1 - t; every residual is NaN once t > 1 (all of G, or only
// G(2) = y2' + y2), without IRES being set. y2' = -y2, y2(0) = 1.
void NaNAfterOne(const double& t, const double* y, const double* yp, const double&, double* g, int&,
                 double* rdata, int*, void*) {
  g[0] = yp[0] + 1.0;
  g[1] = yp[1] + y[1];
  if (t > 1.0) {
    g[1] = kNaN;
    if (rdata[0] != 0.0) g[0] = kNaN;
  }
}

// y1' = -1 from 1 and the algebraic y2 = sqrt(y1): NaN where a step predicts y1 < 0.
void SqrtOfFallingState(const double&, const double* y, const double* yp, const double&, double* g,
                        int&, double*, int*, void*) {
  g[0] = yp[0] + 1.0;
  g[1] = y[1] - std::sqrt(y[0]);
}

TEST(CoreNanSafety, NaNResidualEndsTheIntegrationWithAFailureCode) {
  const struct {
    const char* name;
    ResidualFunction g;
    bool algebraic;
    double all_components;  // rdata[0] of NaNAfterOne
  } cases[] = {
      {"every G NaN after t = 1", NaNAfterOne, false, 1.0},
      {"one G NaN after t = 1", NaNAfterOne, false, 0.0},
      {"sqrt of a negative state", SqrtOfFallingState, true, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaeRun run(2, 0, c.g);
    run.rdata[0] = c.all_components;
    run.SetTolerance(1e-6, 1e-6);
    if (c.algebraic) run.SetAlgebraic(2);
    run.y = {1.0, 1.0};
    double tout = 0.0;
    int idid = 3;
    for (int k = 1; k <= 12 && idid > 0; ++k) {
      tout = tout + 0.25;
      Quiet(run, tout);
      idid = run.idid;
      // Success only with finite values; a failure leaves the last accepted point.
      EXPECT_TRUE(AllFinite(run.y) && AllFinite(run.yprime))
          << "IDID " << idid << " at t " << run.t;
      if (idid > 0) {
        EXPECT_LE(run.t, 1.0);
        cellfit::testing::ExpectClose(1.0 - run.t, run.y[0], 1e-6, "y1 = 1 - t");
      }
    }
    // Past t = 1 no step can succeed: the corrector or error-test failure codes.
    EXPECT_TRUE(idid == -7 || idid == -6) << "IDID " << idid;
    EXPECT_LE(run.t, 1.0);
  }
}

TEST(CoreNanSafety, NaNAtTheStartFailsTheInitialValues) {
  // y1(0) = -1: G(2) = y2 - sqrt(y1) is NaN for every y2. The computation once took the NaN
  // Newton step for converged and the steps then returned NaN with IDID = 3.
  DaeRun run(2, 0, SqrtOfFallingState);
  run.SetAlgebraic(2);
  run.y = {-1.0, 1.0};
  const std::string lines = Quiet(run, 1.0);
  EXPECT_EQ(run.idid, -12);
  EXPECT_EQ(run.t, 0.0);
  EXPECT_NE(lines.find("INITIAL (Y,YPRIME) COULD NOT BE COMPUTED"), std::string::npos) << lines;
}

// y1' = y2, y2' = -y1 from (1, 1): y1 = sin t + cos t, y2 = cos t - sin t.
void Oscillator(const double&, const double* y, const double* yp, const double&, double* g, int&,
                double*, int*, void*) {
  g[0] = yp[0] - y[1];
  g[1] = yp[1] + y[0];
}

TEST(CoreNanSafety, ResumeAfterAFailureBeforeTheFirstStepStartsTheSteps) {
  // IDID = -2 on the first call comes before any step; the resumed call once stepped with
  // order 0 (a NaN correction factor) and returned IDID = 3 with NaN.
  DaeRun run(2, 0, Oscillator);
  run.SetTolerance(1e-20, 1e-20);
  run.y = {1.0, 1.0};
  Quiet(run, 1.0);
  ASSERT_EQ(run.idid, -2);
  run.info()[info::task_state] = 1;
  Quiet(run, 1.0);
  ASSERT_EQ(run.idid, 3);
  // The enlarged tolerances are about 1e-14 (100 u times the solution's size in weight
  // units, times 1e-20); 1e-9 is far above the global error and far below any fault.
  cellfit::testing::ExpectClose(std::sin(1.0) + std::cos(1.0), run.y[0], 1e-9, "y1(1)");
  cellfit::testing::ExpectClose(std::cos(1.0) - std::sin(1.0), run.y[1], 1e-9, "y2(1)");
}

}  // namespace
}  // namespace cellfit::dae::testing
