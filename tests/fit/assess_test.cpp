// cellfit::assess: the fit's assessment at a point that the fit did not find, by the same code
// as the fit's own, and a point whose cycle cannot be simulated refused with its step.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "cellfit/fit.hpp"
#include "test_support.hpp"

namespace {

cellfit::FitOptions NarrowOptions() {
  cellfit::FitOptions options;
  options.bounds.lower = {11.0, 11.5, 1.3, 19.5, 0.2};
  options.bounds.upper = {12.0, 12.5, 1.4, 20.5, 0.4};
  options.guess = {11.6, 11.9, 1.351, 20.1, 0.31};
  options.starts = 3;
  options.design = {0.005, 0.1};
  return options;
}

// At the fit's own answer, assess says what the fit said: the same criterion, statistics,
// standard errors, verdicts, intervals, diagnostics, warnings and design, bit for bit, since
// one code computes them (a single minimum: the profiles start from the same point alone).
TEST(Assess, AtTheFitsAnswerItIsTheFitsAssessment) {
  const std::vector<cellfit::Experiment> experiments = {
      cellfit::read_experiment(cellfit::testing::ExampleDirectory()),
      cellfit::read_experiment(cellfit::testing::ExampleDirectory("flowcell-0.05A"))};
  const cellfit::FitResult fitted = cellfit::fit(experiments, NarrowOptions());
  ASSERT_EQ(fitted.minima.size(), 1u);
  const cellfit::FitResult assessed = cellfit::assess(experiments, fitted.x, NarrowOptions());

  EXPECT_EQ(assessed.f, fitted.f);
  EXPECT_EQ(assessed.rmse_charge, fitted.rmse_charge);
  EXPECT_TRUE(assessed.converged);
  EXPECT_TRUE(assessed.starts.empty());
  EXPECT_EQ(assessed.statistics.rows_used, fitted.statistics.rows_used);
  EXPECT_EQ(assessed.statistics.residual_variance, fitted.statistics.residual_variance);
  for (std::size_t j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    const cellfit::ParameterEstimate& a = assessed.parameters[j];
    const cellfit::ParameterEstimate& f = fitted.parameters[j];
    EXPECT_EQ(a.se_x, f.se_x);
    EXPECT_EQ(a.verdict, f.verdict);
    EXPECT_EQ(a.interval95_x, f.interval95_x);
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(assessed.statistics.correlation[j][k], fitted.statistics.correlation[j][k]);
    }
  }
  EXPECT_EQ(assessed.weak_directions, fitted.weak_directions);
  ASSERT_EQ(assessed.experiments.size(), 2u);
  for (std::size_t e = 0; e < 2; ++e) {
    ASSERT_EQ(assessed.experiments[e].steps.size(), fitted.experiments[e].steps.size());
    for (std::size_t s = 0; s < fitted.experiments[e].steps.size(); ++s) {
      EXPECT_EQ(assessed.experiments[e].steps[s].rmse, fitted.experiments[e].steps[s].rmse);
      EXPECT_EQ(assessed.experiments[e].steps[s].noise, fitted.experiments[e].steps[s].noise);
    }
  }
  ASSERT_EQ(assessed.warnings.size(), fitted.warnings.size());
  for (std::size_t w = 0; w < fitted.warnings.size(); ++w) {
    EXPECT_EQ(assessed.warnings[w].message, fitted.warnings[w].message);
  }
  ASSERT_TRUE(assessed.design && fitted.design);
  EXPECT_EQ(assessed.design->present_standard_error, fitted.design->present_standard_error);
  EXPECT_EQ(assessed.design->candidates.front().standard_error,
            fitted.design->candidates.front().standard_error);
}

// A point on a bound: no standard error there, the others' with it held, as the fit reports
// such a point; and a point whose cycle cannot be simulated is an error naming the step.
TEST(Assess, PointOnABoundAndPointThatCannotBeSimulated) {
  const std::vector<cellfit::Experiment> experiments = {
      cellfit::read_experiment(cellfit::testing::ExampleDirectory())};
  cellfit::FitOptions options = NarrowOptions();
  options.intervals = false;
  options.design.clear();
  const cellfit::FitResult at_bound =
      cellfit::assess(experiments, {11.5, 12.0, 1.35, 20.0, 0.2}, options);
  EXPECT_EQ(at_bound.parameters[4].on_bound, "lower");
  EXPECT_FALSE(at_bound.parameters[4].se_x.has_value());
  EXPECT_TRUE(std::isnan(at_bound.statistics.standard_error[4]));
  EXPECT_TRUE(at_bound.parameters[2].se_x.has_value());
  bool warned = false;
  for (const auto& w : at_bound.warnings) warned = warned || w.code == "on_bound";
  EXPECT_TRUE(warned);

  options.bounds.lower[2] = -10.0;
  options.bounds.upper[2] = 10.0;
  try {
    cellfit::assess(experiments, {11.5, 12.0, 9.0, 20.0, 0.3}, options);
    ADD_FAILURE() << "assessed";
  } catch (const std::invalid_argument& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("cannot be simulated at the estimate: step "), std::string::npos) << what;
  }
}

}  // namespace
