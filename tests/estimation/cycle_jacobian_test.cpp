// The Jacobian from one cycle with forward sensitivities: the residuals are those of the plain
// cycle bit for bit; the derivatives agree with Richardson-extrapolated central differences of
// whole simulations and with the forward-difference Jacobian the fit used before; the
// augmented cycle allocates nothing.
//
// Why the central differences are taken at tolerances 1e-10 / 1e-12: a simulation's voltages
// depend on x also through the step sizes the error test picks, which move with x. That term
// is of the order of the discretization error's derivative: at the example's 1e-8 / 1e-10 it
// reaches 2e-5 of the anode rate constant's column late in the charge, at 1e-10 it is below
// 1e-7. The sensitivities are the derivative along a fixed step sequence and hardly change
// between the two tolerances (5e-8 relative), so the comparison at the tighter one tests them.
#include "cellfit/estimation/cycle_jacobian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "allocation_counter.hpp"
#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/estimation/cycle_evaluator.hpp"
#include "test_support.hpp"

namespace cellfit::estimation {
namespace {

struct Point {
  const char* name;
  double x[kParameterCount];
};

const Point kPoints[] = {
    {"the guess", {10.5, 13.0, 1.30, 21.0, 0.5}},
    {"the truth", {11.5, 12.0, 1.35, 20.0, 0.3}},
    // The charge reaches 1.7 V at output 121 and the discharge 0.8 V at output 177 of 196.
    {"charge and discharge end before their records", {10.5, 13.0, 1.45, 21.0, 0.5}},
    {"the resistance at its bound", {12.0, 11.0, 1.40, 19.0, 0.0}},
};

class CycleJacobianTest : public ::testing::Test {
 protected:
  CycleJacobianTest() {
    cellfit::testing::CopyExample(dir_.path());
    read_voltage_data(experiment_.ndata, experiment_.measured);
    settings_ = cellmodel::read_integrator_settings();
    experiment_.conditions = cellmodel::read_experiment_conditions(experiment_.ndata);
  }

  std::size_t size() const { return static_cast<std::size_t>(2 * experiment_.ndata); }

  cellfit::testing::ScratchDirectory dir_;
  cellmodel::IntegratorSettings settings_;
  Experiment experiment_;
};

// The discharge begins at 0.76 V, below its end voltage (E0 1.02 V, R 0.6 ohm), so it never
// ends at 0.8 V: it runs until y1 is used up and the voltage leaves the model's range.
constexpr double kStartsBelowItsEnd[kParameterCount] = {15.982738381491687, 14.035800239037325,
                                                        1.019197642549023, 17.490811020430996,
                                                        0.60013725005892715};

// Column j of a row-major n x 5 Jacobian at record i.
double at(const std::vector<double>& jacobian, int i, int j) {
  return jacobian[static_cast<std::size_t>(i * kParameterCount + j)];
}

// Whether record i lies within a few records of a step boundary: the first records after a
// step starts (its start-up steps double H in jumps, which the differences see) and the last
// records before the step's last stored column (differences across a root see the end move).
// Past a step's end every record takes the derivative of the end voltage, so the Jacobian's
// rows repeat from there on.
bool near_step_boundary(const std::vector<double>& jacobian, int ndata, int i) {
  constexpr int kAfterStart = 10;
  constexpr int kBeforeEnd = 3;
  const int step_start = i < ndata ? 0 : ndata;
  if (i - step_start < kAfterStart) return true;
  const auto row = [&](int k) { return jacobian.data() + k * kParameterCount; };
  int end = step_start + ndata - 1;
  while (end > step_start &&
         std::memcmp(row(end - 1), row(end), kParameterCount * sizeof(double)) == 0) {
    --end;
  }
  return i >= end - kBeforeEnd;
}

TEST_F(CycleJacobianTest, ResidualsAreThePlainCyclesBitForBit) {
  CycleEvaluator plain(settings_, experiment_);
  CycleJacobian augmented(settings_, experiment_);
  std::vector<double> r(size()), r_augmented(size()), jacobian(size() * kParameterCount);
  for (const Point& p : kPoints) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(plain.residuals(p.x, r.data()));
    bool valid = false;
    ASSERT_TRUE(augmented.residuals_and_jacobian(p.x, r_augmented.data(), jacobian.data(), valid));
    EXPECT_TRUE(valid);
    EXPECT_EQ(std::memcmp(r.data(), r_augmented.data(), r.size() * sizeof(double)), 0);
  }
  // A cycle that fails gives no residuals, as the plain evaluator gives none; that includes a
  // failed hold after which the discharge still ends normally: the fit takes a trial's
  // residuals from the augmented cycle, so it must reject the same points.
  const Point failing[] = {
      {"the hold fails (-12), the discharge ends normally", {8, 8, 1.0, 17, 0}},
      {"the discharge fails (-1)", {16, 16, 1.0, 23, 1}},
  };
  for (const Point& p : failing) {
    SCOPED_TRACE(p.name);
    bool valid = true;
    EXPECT_FALSE(plain.residuals(p.x, r.data()));
    EXPECT_FALSE(augmented.residuals_and_jacobian(p.x, r.data(), jacobian.data(), valid));
    EXPECT_FALSE(valid);
  }
}

TEST_F(CycleJacobianTest, ContinuedCallsGiveThePlainCyclesResidualsToo) {
  // A hold whose first call spends its 500 steps (IDID = -1 at 11.95 s) after a charge that
  // never reached 1.7 V: a failure by the specified rule, a cycle to its end when continued.
  const Point slow_hold = {"a hold that needs 530 steps in its first call",
                           {8.1942291271543439, 10.081268479161922, 1.0048772310548817,
                            22.176339066988021, 0.22819659066394513}};
  CycleEvaluator plain(settings_, experiment_);
  plain.set_console_messages(false);
  CycleJacobian augmented(settings_, experiment_);
  std::vector<double> r(size()), r_augmented(size()), jacobian(size() * kParameterCount);
  bool valid = true;
  EXPECT_FALSE(plain.residuals(slow_hold.x, r.data()));
  EXPECT_FALSE(augmented.residuals_and_jacobian(slow_hold.x, r.data(), jacobian.data(), valid));

  plain.continue_past_step_limit(true);
  augmented.continue_past_step_limit(true);
  ASSERT_TRUE(plain.residuals(slow_hold.x, r.data()));
  ASSERT_TRUE(
      augmented.residuals_and_jacobian(slow_hold.x, r_augmented.data(), jacobian.data(), valid));
  EXPECT_TRUE(valid);
  EXPECT_EQ(std::memcmp(r.data(), r_augmented.data(), r.size() * sizeof(double)), 0);
  // A discharge that starts below 0.8 V runs until the model leaves its range (IDID -6 after
  // 18000 steps): continued within its budget, it still fails, at -1 after 2500 steps.
  EXPECT_FALSE(plain.residuals(kStartsBelowItsEnd, r.data()));
  EXPECT_EQ(plain.last_failure().step, 3);
  EXPECT_EQ(plain.last_failure().idid, -1);
}

TEST_F(CycleJacobianTest, AgreesWithExtrapolatedCentralDifferences) {
  settings_.relative_tolerance = 1.0e-10;
  settings_.absolute_tolerance = 1.0e-12;
  CycleEvaluator plain(settings_, experiment_);
  CycleJacobian augmented(settings_, experiment_);
  const int n = static_cast<int>(size());
  std::vector<double> r(size()), plus(size()), minus(size()), coarse(size()), fine(size());
  std::vector<double> jacobian(size() * kParameterCount);
  // Central differences with steps h and h/2 have errors c h^2 and c h^2 / 4; (4 D(h/2) - D(h))
  // / 3 removes that term. Each simulation carries noise of about RTOL |V| = 1.5e-10 V (its
  // step sequence moves with x); h is chosen so that the largest voltage change is 0.3 mV,
  // which puts that noise over 2h at 2.5e-7 of the column and keeps the h^4 term smaller.
  constexpr double kVoltageChange = 3.0e-4;
  // The extrapolation weighs the two differences' noise by 4/3 and 1/3: where they differ by
  // 6e-8 of each other (2.5e-7 of the column each, above) the extrapolated value moves by
  // 1e-6 of the column. The sensitivities lie within 1.2e-6 of it everywhere away from the
  // steps' boundaries, and within 1e-7 of the coarser difference where the two disagree.
  constexpr double kTolerance = 2.0e-6;
  for (const Point& p : {kPoints[0], kPoints[1], kPoints[3]}) {
    SCOPED_TRACE(p.name);
    bool valid = false;
    ASSERT_TRUE(augmented.residuals_and_jacobian(p.x, r.data(), jacobian.data(), valid));
    ASSERT_TRUE(valid);
    for (int j = 0; j < kParameterCount; ++j) {
      SCOPED_TRACE(j);
      const auto central = [&](double h, std::vector<double>& d) {
        double x[kParameterCount];
        std::copy(p.x, p.x + kParameterCount, x);
        x[j] = p.x[j] + h;
        ASSERT_TRUE(plain.residuals(x, plus.data()));
        x[j] = p.x[j] - h;
        ASSERT_TRUE(plain.residuals(x, minus.data()));
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = (plus[i] - minus[i]) / (2.0 * h);
      };
      double column = 0.0;
      for (int i = 0; i < n; ++i) column = std::max(column, std::fabs(at(jacobian, i, j)));
      ASSERT_GT(column, 0.0);
      const double h = kVoltageChange / column;
      central(h, coarse);
      central(h / 2.0, fine);
      double worst = 0.0;
      for (int i = 0; i < n; ++i) {
        if (near_step_boundary(jacobian, experiment_.ndata, i)) continue;
        const double extrapolated =
            (4.0 * fine[static_cast<std::size_t>(i)] - coarse[static_cast<std::size_t>(i)]) / 3.0;
        worst = std::max(worst, std::fabs(at(jacobian, i, j) - extrapolated) / column);
      }
      EXPECT_LT(worst, kTolerance);
    }
  }
}

TEST_F(CycleJacobianTest, AgreesWithTheForwardDifferenceJacobian) {
  CycleEvaluator plain(settings_, experiment_);
  CycleJacobian augmented(settings_, experiment_);
  const int n = static_cast<int>(size());
  std::vector<double> r(size()), moved(size()), jacobian(size() * kParameterCount);
  // The fit's forward differences: 1e-6 of the bound width, inward at a bound.
  const double width[kParameterCount] = {8.0, 8.0, 0.6, 6.0, 1.0};
  // Their error is the difference of two simulations' noise over h: the steps that the error
  // test picks move with x, and each simulation's voltages lie within 1.5e-8 V of an
  // independent solution at these tolerances; two simulations 1e-6 of a bound apart share most
  // of their steps and differ by 2e-9 V at most (measured). So the test is on the error times
  // h, in volts. (Relative to the columns that is up to 3 % for the resistance, whose column is
  // only I = 0.02 V per unit: the forward differences are the coarser of the two.) Their
  // truncation, h/2 times the curvature, is far smaller.
  constexpr double kVoltageNoise = 5.0e-9;
  for (const Point& p : kPoints) {
    SCOPED_TRACE(p.name);
    bool valid = false;
    ASSERT_TRUE(augmented.residuals_and_jacobian(p.x, r.data(), jacobian.data(), valid));
    ASSERT_TRUE(valid);
    for (int j = 0; j < kParameterCount; ++j) {
      SCOPED_TRACE(j);
      double x[kParameterCount];
      std::copy(p.x, p.x + kParameterCount, x);
      x[j] = p.x[j] + 1.0e-6 * width[j];
      const double taken = x[j] - p.x[j];
      ASSERT_TRUE(plain.residuals(x, moved.data()));
      double worst = 0.0;  // V
      for (int i = 0; i < n; ++i) {
        if (near_step_boundary(jacobian, experiment_.ndata, i)) continue;
        const auto k = static_cast<std::size_t>(i);
        worst = std::max(worst, std::fabs(at(jacobian, i, j) * taken - (moved[k] - r[k])));
      }
      EXPECT_LT(worst, kVoltageNoise);
    }
  }
}

TEST_F(CycleJacobianTest, AnAugmentedCycleAllocatesNothing) {
  CELLFIT_SKIP_WITHOUT_ALLOCATION_COUNTING();
  CycleJacobian augmented(settings_, experiment_);
  std::vector<double> r(size()), jacobian(size() * kParameterCount);
  bool valid = false;
  ASSERT_TRUE(augmented.residuals_and_jacobian(kPoints[0].x, r.data(), jacobian.data(), valid));
  const cellfit::testing::AllocationCounter counter;
  for (const Point& p : kPoints) {
    augmented.residuals_and_jacobian(p.x, r.data(), jacobian.data(), valid);
  }
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace
}  // namespace cellfit::estimation
