// The JSON view of a FitResult: its layout, numbers and strings.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "cellfit/report.hpp"

namespace {

// A result made in code: members keep their fixed order, doubles are written with the
// shortest digits that read back, a number that is not finite becomes null, and quotes in a
// directory name are escaped.
TEST(JsonReport, FixedOrderShortestDoublesNullForNonFiniteAndEscapedStrings) {
  cellfit::FitResult result;
  result.seed = 7;
  result.describes_data = false;
  result.describes_data_codes = {"outliers", "far_above_others"};
  result.f = 0.1;
  result.statistics.standard_error = {1.0, std::numeric_limits<double>::quiet_NaN(), 0.5,
                                      std::numeric_limits<double>::infinity(), 2e-300};
  cellfit::ExperimentFit experiment;
  experiment.directory = "x\"y";
  result.experiments.push_back(experiment);
  const std::string json = cellfit::json_report(result);
  EXPECT_EQ(
      json.rfind("{\n  \"describes_data\": false,\n  \"describes_data_codes\": [\n    "
                 "\"outliers\",\n    \"far_above_others\"\n  ],\n  \"gross_misfit\": false,\n  "
                 "\"method\": \"levenberg-marquardt\",\n  \"seed\": 7,\n  \"starts\": 0,",
                 0),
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

// Directory names come from the file system, which takes any bytes. Well-formed UTF-8 stays
// as it is; every other byte is the Latin-1 character of its value, so that the report is
// valid JSON that a strict parser reads, and still names the directory.
TEST(JsonReport, NamesThatAreNotUtf8AreWrittenAsLatin1AndNeverThrow) {
  const struct {
    const char* name;
    const char* directory;
    const char* expected;
  } kCases[] = {
      {"ascii", "slow", "slow"},
      {"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b"},
      {"latin1_byte", "caf\xe9", "caf\xc3\xa9"},
      {"stray_continuation", "\x80x", "\xc2\x80x"},
      {"cut_short", "cut\xe2\x82", "cut\xc3\xa2\xc2\x82"},
      {"overlong", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
      {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"above_unicode", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
      {"byte_ff", "\xff", "\xc3\xbf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cellfit::FitResult result;
    cellfit::ExperimentFit experiment;
    experiment.directory = c.directory;
    result.experiments.push_back(experiment);
    result.warnings.push_back({"far_above_others", std::string("Warning: ") + c.directory});
    result.design.emplace();
    std::string json;
    ASSERT_NO_THROW(json = cellfit::json_report(result));
    nlohmann::ordered_json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::ordered_json::parse(json)) << json;
    EXPECT_EQ(parsed["experiments"][0]["directory"], c.expected);
    EXPECT_EQ(parsed["warnings"][0]["message"], std::string("Warning: ") + c.expected);
    EXPECT_EQ(parsed["warnings"][0]["code"], "far_above_others");
    EXPECT_EQ(parsed["design"]["reference_experiment"], c.expected);
  }
}

}  // namespace
