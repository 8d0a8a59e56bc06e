// "Estimation report.json" read back: written, read and written again it is the same text,
// byte for byte, and what the views take from it is the fit's value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "cellfit/fit.hpp"
#include "cellfit/report.hpp"
#include "test_support.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A result made in code with the members a fit of the examples leaves empty: a parameter on a
// bound, unavailable statistics, a swapped start, a bound end, a rest with borrowed noise and
// skipped tests, a candidate that cannot be run, a name that is not UTF-8, and values in mV
// with all their digits.
cellfit::FitResult UnusualResult() {
  cellfit::FitResult r;
  r.seed = 18446744073709551615u;
  r.x = {11.5, 12.0, 1.35, 20.0, 0.3};
  r.f = 2.5e-7;
  r.rmse_charge = 0.1e-3 * 3.0;  // 0.30000000000000004 mV
  r.rmse_discharge = 1.1e-3 / 3.0;
  r.statistics.unavailable_reason = "a simulation of the Jacobian failed";
  r.statistics.standard_error = {kNaN, kNaN, kNaN, kNaN, kNaN};
  r.weak_directions = {"x1 and x2 move together", "caf\xe9"};
  for (int j = 0; j < 5; ++j) {
    cellfit::ParameterEstimate p;
    p.name = "p" + std::to_string(j);
    p.unit = "model unit";
    p.x = r.x[static_cast<std::size_t>(j)];
    p.physical = std::exp(-p.x);
    p.verdict = "determined";
    if (j == 1) p.se_x = 0.01;
    if (j == 2) {
      p.interval95_x = std::array<double, 2>{1.3, kNaN};
      p.profile = {{1.35, 1.35, 0.0, 0, false}, {1.3, 1.3, 3.9 / 7.0, 1, true}};
    }
    if (j == 4) p.on_bound = "lower";
    r.parameters.push_back(p);
  }
  r.moved_by = "swapped rates";
  r.swapped_start = cellfit::StartOutcome{r.x, r.x, 1e-7, true, 12, 3, 4, ""};
  r.bound_ends.push_back({r.x, 3e-3, 2, {false, false, false, false, true}, {}});
  cellfit::ExperimentFit e;
  e.directory = "run\xff";
  e.records = 3;
  e.outputs = 3;
  e.rest_records = 2;
  e.rmse_rests = 7e-4 / 3.0;
  cellfit::StepDiagnostics rest;
  rest.step = "rest after_discharge";
  rest.rmse = 1e-3 / 7.0;
  rest.noise = 2e-4 / 3.0;
  rest.noise_source = "charge and discharge";
  rest.skipped = {"outliers"};
  rest.outliers = {2};
  e.steps.push_back(rest);
  r.experiments.push_back(e);
  r.warnings.push_back({"on_bound", "Warning: x5 (R) is on its lower bound"});
  cellfit::Design design;
  design.worst_determined = 3;
  design.present_singular = true;
  design.present_standard_error = {kNaN, kNaN, kNaN, kNaN, kNaN};
  cellfit::DesignCandidate cannot;
  cannot.current = -0.01;
  cannot.reason = "the current is not positive";
  design.candidates.push_back(cannot);
  r.design = design;
  r.finished_at = "2027-01-02T17:00:00Z";
  return r;
}

cellfit::FitResult JointFitWithDesign() {
  cellfit::FitOptions options;
  options.bounds.lower = {11.0, 11.5, 1.3, 19.5, 0.2};
  options.bounds.upper = {12.0, 12.5, 1.4, 20.5, 0.4};
  options.guess = {11.6, 11.9, 1.351, 20.1, 0.31};
  options.starts = 3;
  options.design = {0.005, 0.1};
  return cellfit::fit(
      {cellfit::read_experiment(cellfit::testing::ExampleDirectory()),
       cellfit::read_experiment(cellfit::testing::ExampleDirectory("flowcell-0.05A"))},
      options);
}

TEST(JsonReportReader, WriteReadWriteIsByteIdentical) {
  const struct {
    const char* name;
    cellfit::FitResult result;
  } kCases[] = {{"joint fit with design", JointFitWithDesign()}, {"unusual", UnusualResult()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string json = cellfit::json_report(c.result);
    const cellfit::FitResult read = cellfit::read_json_report(json);
    EXPECT_EQ(cellfit::json_report(read), json);
    // What a view shows is the fit's value: x bit for bit, every standard error bit for bit
    // (NaN where there is none), the RMSE to the rounding of the mV the file holds.
    for (std::size_t j = 0; j < 5; ++j) {
      EXPECT_EQ(read.x[j], c.result.x[j]);
      const double se = c.result.statistics.standard_error[j];
      if (std::isnan(se)) {
        EXPECT_TRUE(std::isnan(read.statistics.standard_error[j]));
      } else {
        EXPECT_EQ(read.statistics.standard_error[j], se);
      }
      EXPECT_EQ(read.parameters[j].se_x, c.result.parameters[j].se_x);
      EXPECT_EQ(read.parameters[j].on_bound, c.result.parameters[j].on_bound);
    }
    EXPECT_NEAR(read.rmse_charge, c.result.rmse_charge, 4e-16 * c.result.rmse_charge);
    EXPECT_EQ(read.statistics.available, c.result.statistics.available);
    EXPECT_EQ(read.statistics.rows_used, c.result.statistics.rows_used);
    EXPECT_EQ(read.weak_directions.size(), c.result.weak_directions.size());
    ASSERT_EQ(read.experiments.size(), c.result.experiments.size());
    EXPECT_EQ(read.experiments[0].steps.size(), c.result.experiments[0].steps.size());
    EXPECT_EQ(read.design.has_value(), c.result.design.has_value());
  }
}

TEST(JsonReportReader, RefusesWhatIsNotAReport) {
  const std::string whole = cellfit::json_report(UnusualResult());
  const struct {
    const char* name;
    std::string text;
    const char* said;
  } kCases[] = {
      {"not JSON", "Objective Function: 1", "parse error"},
      {"another document", "{\"a\": 1}", "the member seed"},
      {"cut short", whole.substr(0, whole.size() / 2), "parse error"},
      {"a string for a number", "{\"seed\": \"7\"}", "type must be number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      cellfit::read_json_report(c.text);
      ADD_FAILURE() << "read";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.said), std::string::npos) << error.what();
    }
  }
}

}  // namespace
