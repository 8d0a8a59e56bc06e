// The JSON view of a FitResult: its layout, numbers and strings.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cellfit/report.hpp"

namespace {

// A result made in code: members keep their fixed order, doubles are written with the
// shortest digits that read back, a number that is not finite becomes null, and quotes in a
// directory name are escaped.
TEST(JsonReport, FixedOrderShortestDoublesNullForNonFiniteAndEscapedStrings) {
  cellfit::FitResult result;
  result.seed = 7;
  result.f = 0.1;
  result.statistics.standard_error = {1.0, std::numeric_limits<double>::quiet_NaN(), 0.5,
                                      std::numeric_limits<double>::infinity(), 2e-300};
  cellfit::ExperimentFit experiment;
  experiment.directory = "x\"y";
  result.experiments.push_back(experiment);
  const std::string json = cellfit::json_report(result);
  EXPECT_EQ(
      json.rfind("{\n  \"method\": \"levenberg-marquardt\",\n  \"seed\": 7,\n  \"starts\": 0,", 0),
      0u)
      << json;
  EXPECT_NE(json.find("\"F\": 0.1,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"standard_error\": [\n      1.0,\n      null,\n      0.5,\n      null,\n"
                      "      2e-300\n    ]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"directory\": \"x\\\"y\""), std::string::npos) << json;
  const std::size_t order[] = {json.find("\"best\""), json.find("\"minima\""),
                               json.find("\"experiments\""), json.find("\"warnings\""),
                               json.find("\"runs\"")};
  for (std::size_t k = 1; k < std::size(order); ++k) EXPECT_LT(order[k - 1], order[k]) << json;
  EXPECT_EQ(json.back(), '\n');
}

}  // namespace
