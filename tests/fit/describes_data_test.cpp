// Whether the result says that the model describes the data, and what its verdicts and
// standard errors then say, on the bundled example with noise and with a drift no parameter
// vector follows.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cellfit/fit.hpp"
#include "test_support.hpp"

namespace {

cellfit::Experiment NoisyExample(double drift, unsigned seed) {
  cellfit::Experiment e = cellfit::read_experiment(cellfit::testing::ExampleDirectory());
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1e-3);
  const double n = static_cast<double>(e.charge.size());
  for (std::size_t i = 0; i < e.charge.size(); ++i) {
    // Up, down and up again over each step: neither E0 nor a rate constant follows it.
    const double wave = drift * std::sin(6.283185307179586 * static_cast<double>(i) / n);
    e.charge[i] += normal(engine) + wave;
    e.discharge[i] += normal(engine) + wave;
  }
  return e;
}

cellfit::FitOptions Options() {
  cellfit::FitOptions options;
  options.bounds.lower = {8.0, 8.0, 1.0, 17.0, 0.0};
  options.bounds.upper = {16.0, 16.0, 1.6, 23.0, 1.0};
  options.guess = {11.6, 11.9, 1.351, 20.1, 0.31};
  options.starts = 3;
  return options;
}

TEST(DescribesData, AMisfitLeavesNoVerdictPlainlyDeterminedAndCleanDataKeepTheirs) {
  const struct {
    const char* name;
    double drift;  // V, amplitude of the wave on both steps
    bool describes_data;
  } kCases[] = {{"clean, 1 mV of noise", 0.0, true}, {"a 4 mV wave", 4e-3, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const cellfit::FitResult r = cellfit::fit({NoisyExample(c.drift, 5)}, Options());
    ASSERT_TRUE(r.converged);
    EXPECT_EQ(r.describes_data, c.describes_data);
    EXPECT_EQ(r.describes_data_codes.empty(), c.describes_data);
    EXPECT_FALSE(r.gross_misfit);  // a few times the noise: conditional, not worthless
    int determined = 0;
    for (const cellfit::ParameterEstimate& p : r.parameters) {
      SCOPED_TRACE(p.name);
      const bool plain = p.verdict.rfind("determined", 0) == 0 &&
                         p.verdict.find("only if the model were right") == std::string::npos;
      determined += p.verdict.rfind("determined", 0) == 0;
      EXPECT_TRUE(c.describes_data || !plain) << p.verdict;
      // The physical standard error is the one of x, as a factor for the logarithmic ones,
      // and none where x has none (on a bound).
      if (!p.se_x) {
        EXPECT_FALSE(p.se_physical || p.se_factor);
      } else if (p.name == "E0" || p.name == "R") {
        EXPECT_EQ(p.se_physical, p.se_x);
        EXPECT_FALSE(p.se_factor.has_value());
      } else {
        EXPECT_EQ(p.se_factor, std::exp(*p.se_x));
        EXPECT_FALSE(p.se_physical.has_value());
      }
    }
    EXPECT_GE(determined, 1);  // the wording is tested where it applies
  }
}

}  // namespace
