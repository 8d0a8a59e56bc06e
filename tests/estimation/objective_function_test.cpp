// The fit criterion and its forward-difference gradient against scripted doubles of the cycle
// simulation: the sum of squares and its single division by W, the penalty of a failed
// discharge, the columns a step never reached, the order of the difference quotient and the
// cases that need no simulation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "test_support.hpp"

namespace cellfit::estimation {
namespace {

using cellfit::testing::ExpectClose;

constexpr int kRows = 7;

// What the scripted simulation puts into row 7 of steps 1 and 3 and into IDID.
struct Script {
  double charge[kMaxRecords] = {};
  double discharge[kMaxRecords] = {};
  int charge_columns = 0;     // columns the charge reaches
  int discharge_columns = 0;  // columns the discharge reaches
  bool sets_idid = true;      // false: the simulation makes no integrator call
  int idid = 3;
  int step_codes[3] = {3, 3, 3};  // the last call of each step, as the observer sees it
  int calls = 0;
};
Script script;

void scripted_simulation(const cellmodel::IntegratorSettings& settings,
                         const cellmodel::ExperimentConditions& conditions, int nb,
                         const double* /*x*/, int& idid, double* step1, double* step2,
                         double* step3, int ndata, const cellmodel::CycleObserver& observer) {
  // The simulation receives the inputs the context holds.
  EXPECT_EQ(settings.relative_tolerance, 1.0e-8);
  EXPECT_EQ(conditions.nout, 3);
  EXPECT_EQ(nb, 5);
  ++script.calls;
  for (int k = 0; k < ndata; ++k) {
    // Row 7 of the compared steps starts unset (NaN) in every column.
    EXPECT_TRUE(std::isnan(step1[k * kRows + 6]));
    EXPECT_TRUE(std::isnan(step3[k * kRows + 6]));
  }
  for (int k = 0; k < script.charge_columns; ++k) step1[k * kRows + 6] = script.charge[k];
  for (int k = 0; k < script.discharge_columns; ++k) {
    step2[k * kRows + 6] = 1.0e6;  // never compared
    step3[k * kRows + 6] = script.discharge[k];
  }
  if (script.sets_idid) idid = script.idid;
  if (observer.callback != nullptr) {
    for (int step = 1; step <= 3; ++step) {
      observer.callback(observer.context, step, 1, 0.0, nullptr, script.step_codes[step - 1]);
    }
  }
}

// A simulation whose voltages depend smoothly on every parameter.
int smooth_calls = 0;
void smooth_simulation(const cellmodel::IntegratorSettings&, const cellmodel::ExperimentConditions&,
                       int /*nb*/, const double* x, int& idid, double* step1, double* /*step2*/,
                       double* step3, int ndata, const cellmodel::CycleObserver&) {
  ++smooth_calls;
  for (int k = 0; k < ndata; ++k) {
    const double s = 0.1 * (k + 1);
    step1[k * kRows + 6] = 1.5 + 0.05 * std::sin(x[0] + s) + 0.02 * x[1] * x[2] +
                           0.01 * std::exp(0.1 * x[3]) + 0.03 * x[4] * x[4];
    step3[k * kRows + 6] = 1.0 + 0.04 * std::cos(x[0] * x[4]) + s * 0.01 * x[2] * x[3];
  }
  idid = 3;
}

class ObjectiveFunction : public ::testing::Test {
 protected:
  ObjectiveFunction() {
    script = Script{};
    context_.settings.relative_tolerance = 1.0e-8;
    context_.conditions.nout = 3;
    context_.simulation = scripted_simulation;
  }
  double evaluate(int ndata) {
    double f = -1.0;
    const double x[5] = {11.5, 12.0, 1.35, 20.0, 0.3};
    objective_function(x, 5, ndata, measured_, f, context_);
    return f;
  }
  void set(int i, double measured1, double simulated1, double measured3, double simulated3) {
    measured_.record[i][0] = measured1;
    measured_.record[i][1] = measured3;
    script.charge[i] = simulated1;
    script.discharge[i] = simulated3;
  }
  MeasuredVoltages measured_;
  CriterionContext context_;
};

TEST_F(ObjectiveFunction, ThreeRecordsGiveThePlainSumOfSquares) {
  // W = 2 * 3 - 5 = 1. Differences that are binary fractions make every square exact.
  set(0, 1.50, 1.25, 1.25, 1.00);   // 1/16 + 1/16
  set(1, 1.55, 1.55, 1.00, 1.50);   // 0 + 1/4
  set(2, 1.75, 1.25, 0.75, 0.875);  // 1/4 + 1/64
  script.charge_columns = script.discharge_columns = 3;
  EXPECT_EQ(evaluate(3), 1.0 / 16 + 1.0 / 16 + 1.0 / 4 + 1.0 / 4 + 1.0 / 64);
  EXPECT_EQ(script.calls, 1);
}

TEST_F(ObjectiveFunction, TheSumIsDividedByWOnce) {
  // W = 2 * 4 - 5 = 3; a single square s = 1/4 in record 1 gives s / 3 (not s / 3^4).
  set(0, 1.50, 1.00, 1.0, 1.0);
  for (int i = 1; i < 4; ++i) set(i, 1.4, 1.4, 1.1, 1.1);
  script.charge_columns = script.discharge_columns = 4;
  EXPECT_EQ(evaluate(4), 0.25 / 3.0);
}

TEST_F(ObjectiveFunction, UnreachedColumnsCompareTheMeasurementWithTheStepsLastVoltage) {
  // The discharge reaches its root at output 2 of 3, the charge at output 1.
  set(0, 1.5, 1.25, 1.25, 1.25);
  set(1, 1.5, 9.0, 1.00, 0.75);
  set(2, 1.5, 9.0, 0.75, 9.0);
  script.charge_columns = 1;
  script.discharge_columns = 2;
  // Records 2 and 3 of the charge meet its last voltage 1.25, record 3 of the discharge 0.75.
  EXPECT_EQ(evaluate(3), 0.0625 + (0.0625 + 0.0625) + (0.0625 + 0.0));
}

TEST_F(ObjectiveFunction, IsContinuousWhenARootMovesIntoTheOutputBefore) {
  // The charge ends at its cut-off 1.7 in output 3 of 3, or a little earlier, in output 2:
  // the criterion changes by the small voltage difference, not by a jump of 1.7^2.
  for (int i = 0; i < 3; ++i) measured_.record[i][0] = 1.6 + 0.05 * i;
  for (int i = 0; i < 3; ++i) measured_.record[i][1] = script.discharge[i] = 1.0;
  script.discharge_columns = 3;
  script.charge[0] = 1.6;
  script.charge[1] = 1.65;
  script.charge[2] = 1.7;
  script.charge_columns = 3;
  const double root_in_last_output = evaluate(3);
  script.charge[1] = 1.7;
  script.charge_columns = 2;
  const double root_one_output_earlier = evaluate(3);
  ExpectClose(0.0, root_in_last_output, 1e-15, "at the measured cycle");
  ExpectClose(0.05 * 0.05, root_one_output_earlier, 1e-15, "root one output earlier");
}

TEST_F(ObjectiveFunction, AFailedStepGivesThePenalty) {
  set(0, 1.5, 1.5, 1.0, 1.0);
  set(1, 1.5, 1.5, 1.0, 1.0);
  set(2, 1.5, 1.0, 1.0, 1.0);
  script.charge_columns = script.discharge_columns = 3;
  const struct {
    int charge, hold, discharge;
    double f;
  } cases[] = {
      {3, 3, 3, 0.25},     {5, 5, 5, 0.25},  // outputs reached, roots found
      {-6, 3, 3, 1.0e13},                    // the charge failed
      {3, -12, 5, 1.0e13},                   // the hold failed, the discharge ran to its root
      {3, 0, 3, 1.0e13},                     // 0 counts as a failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.charge << " " << c.hold << " " << c.discharge);
    script.step_codes[0] = c.charge;
    script.step_codes[1] = c.hold;
    script.step_codes[2] = c.discharge;
    EXPECT_EQ(evaluate(3), c.f);
  }
}

TEST_F(ObjectiveFunction, TheLastCodeOfTheDischargeDecidesThePenalty) {
  set(0, 1.5, 1.5, 1.0, 1.0);
  set(1, 1.5, 1.5, 1.0, 1.0);
  set(2, 1.5, 1.0, 1.0, 1.0);
  script.charge_columns = script.discharge_columns = 3;
  const struct {
    bool sets_idid;
    int idid;
    double f;
  } sequence[] = {
      {true, -6, 1.0e13},                   // the discharge failed
      {false, 0, 1.0e13},                   // no call: the code of the previous simulation stands
      {true, 0, 1.0e13},                    // 0 counts as a failure
      {true, 5, 0.25},                      // root found
      {false, 0, 0.25},   {true, 3, 0.25},  // output time reached
  };
  for (const auto& s : sequence) {
    SCOPED_TRACE(s.idid);
    script.sets_idid = s.sets_idid;
    script.idid = s.idid;
    EXPECT_EQ(evaluate(3), s.f);
  }
}

class NumericalGradient : public ::testing::Test {
 protected:
  NumericalGradient() {
    context_.simulation = smooth_simulation;
    smooth_calls = 0;
    for (int i = 0; i < 200; ++i) {
      measured_.record[i][0] = 1.62;
      measured_.record[i][1] = 1.05;
    }
  }
  double criterion(const double* x) {
    double f = 0.0;
    objective_function(x, 5, kNdata, measured_, f, context_);
    return f;
  }
  static constexpr int kNdata = 6;
  MeasuredVoltages measured_;
  CriterionContext context_;
};

TEST_F(NumericalGradient, IsAFirstOrderForwardDifference) {
  const double x0[5] = {0.7, 1.1, 1.35, 2.0, 0.3};
  const double lower[5] = {0, 0, 1.0, 1.5, 0};

  // Reference: central differences with a step small enough for their h^2 error to vanish
  // against the forward difference's error of order h = 1e-4 * width.
  double reference[5];
  for (int i = 0; i < 5; ++i) {
    double xp[5], xm[5];
    for (int j = 0; j < 5; ++j) xp[j] = xm[j] = x0[j];
    const double h = 1.0e-6;
    xp[i] += h;
    xm[i] -= h;
    reference[i] = (criterion(xp) - criterion(xm)) / (2 * h);
  }

  // Two bound widths, w and w / 2: the forward-difference error halves with the step.
  double error[2][5];
  for (int pass = 0; pass < 2; ++pass) {
    const double width = pass == 0 ? 2.0 : 1.0;
    double upper[5];
    for (int i = 0; i < 5; ++i) upper[i] = lower[i] + width;
    double x[5];
    for (int i = 0; i < 5; ++i) x[i] = x0[i];
    double f = criterion(x);
    double gradient[6] = {0, 0, 0, 0, 0, 99.0};
    smooth_calls = 0;
    numerical_gradient(x, lower, upper, f, 5, kNdata, measured_, gradient, context_);
    EXPECT_EQ(smooth_calls, 5);
    EXPECT_EQ(gradient[5], 99.0);  // element 6 belongs to the optimizer
    for (int i = 0; i < 5; ++i) {
      const double h = width * 1.0e-4;
      EXPECT_EQ(x[i], (x0[i] + h) - h) << "x(" << i + 1 << ") restored by subtracting h";
      error[pass][i] = gradient[i] - reference[i];
      ExpectClose(reference[i], gradient[i], 1.0e-3 * (std::fabs(reference[i]) + 1e-3));
    }
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    ASSERT_GT(std::fabs(error[1][i]), 1.0e-10);  // well above the rounding of the quotient
    const double ratio = error[0][i] / error[1][i];
    EXPECT_GT(ratio, 1.9);
    EXPECT_LT(ratio, 2.1);
  }
}

TEST_F(NumericalGradient, NeedsNoSimulationForAFixedParameterOrANaNCriterion) {
  double x[5] = {0.7, 1.1, 1.35, 2.0, 0.3};
  const double lower[5] = {0, 1.1, 1.0, 1.5, 0};
  const double upper[5] = {1, 1.1, 1.6, 2.5, 1};  // x2 is fixed
  double gradient[5] = {7, 7, 7, 7, 7};
  const double f = criterion(x);
  smooth_calls = 0;
  numerical_gradient(x, lower, upper, f, 5, kNdata, measured_, gradient, context_);
  EXPECT_EQ(smooth_calls, 4);
  EXPECT_EQ(gradient[1], 0.0);
  EXPECT_EQ(x[1], 1.1);
  EXPECT_NE(gradient[0], 0.0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double& g : gradient) g = 7;
  smooth_calls = 0;
  numerical_gradient(x, lower, upper, nan, 5, kNdata, measured_, gradient, context_);
  EXPECT_EQ(smooth_calls, 0);
  for (double g : gradient) EXPECT_EQ(g, 0.0);
}

}  // namespace
}  // namespace cellfit::estimation
