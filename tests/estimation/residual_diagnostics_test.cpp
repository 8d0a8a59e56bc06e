// The misfit diagnostics on residuals built with a known answer: Gaussian noise of a known
// level (from a fixed seed), with a trend, a drift or one bad record added.
#include "cellfit/least_squares/residual_diagnostics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using cellfit::least_squares::diagnose_residuals;
using cellfit::least_squares::diagnostic_warnings;
using cellfit::least_squares::noise_of_measurements;

constexpr int kRecords = 196;

// A charge-like curve: a steep start, a slow middle, a steep end, with noise of `sigma`.
std::vector<double> curve(double sigma, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<double> v(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    const double s = (i + 1.0) / kRecords;
    v[static_cast<std::size_t>(i)] =
        1.3 + 0.2 * s + 0.01 * std::log(s / (1.001 - s)) + normal(engine);
  }
  return v;
}

std::vector<double> white(double sigma, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<double> r(kRecords);
  for (double& x : r) x = normal(engine);
  return r;
}

std::vector<std::string> codes(const std::vector<double>& measured, const std::vector<double>& r,
                               std::optional<double> noise = std::nullopt) {
  const auto findings = diagnose_residuals(measured.data(), r.data(), kRecords, noise);
  std::vector<std::string> out;
  for (const auto& w : diagnostic_warnings("discharge", findings)) out.push_back(w.code);
  return out;
}

// The estimate from second differences recovers the noise under a curved trend: its spread at
// 196 records is about 1.4 / sqrt(194) = 10 % (12 % over 20 seeds), so 40 % is over 3 of its
// standard deviations.
TEST(ResidualDiagnostics, NoiseFromSecondDifferencesUnderACurve) {
  for (const double sigma : {1.0e-4, 1.0e-3, 5.0e-3}) {
    SCOPED_TRACE(sigma);
    for (unsigned seed = 1; seed <= 5; ++seed) {
      const auto v = curve(sigma, seed);
      EXPECT_NEAR(noise_of_measurements(v.data(), kRecords), sigma, 0.4 * sigma);
    }
  }
  // A straight line has no second differences at all.
  std::vector<double> line(50);
  for (int i = 0; i < 50; ++i) line[static_cast<std::size_t>(i)] = 1.0 + 0.25 * i;
  EXPECT_NEAR(noise_of_measurements(line.data(), 50), 0.0, 1e-15);
}

// Residuals that are the noise give no warning on any of 40 seeds; each fault gives its own.
TEST(ResidualDiagnostics, CleanResidualsAreQuietAndEachFaultIsNamed) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_TRUE(codes(curve(1e-3, seed), white(1e-3, 1000 + seed)).empty());
  }
  const auto measured = curve(1e-3, 7);
  {
    SCOPED_TRACE("a slow drift of 3 mV over the step, the mean taken off by the fit");
    auto r = white(1e-3, 8);
    for (int i = 0; i < kRecords; ++i) {
      r[static_cast<std::size_t>(i)] += 3e-3 * (static_cast<double>(i) / kRecords - 0.5);
    }
    const auto c = codes(measured, r);
    EXPECT_NE(std::find(c.begin(), c.end(), "systematic_residuals"), c.end());
  }
  {
    SCOPED_TRACE("one record read as 5 V");
    auto r = white(1e-3, 9);
    auto m = measured;
    m[40] = 5.0;
    r[40] = 5.0 - measured[40];
    const auto findings = diagnose_residuals(m.data(), r.data(), kRecords, std::nullopt);
    ASSERT_EQ(findings.outliers, std::vector<int>{41});
    const auto warnings = diagnostic_warnings("discharge", findings);
    ASSERT_FALSE(warnings.empty());
    const auto c = codes(m, r);
    EXPECT_NE(std::find(c.begin(), c.end(), "outliers"), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "rmse_above_noise"), c.end());
  }
  {
    SCOPED_TRACE("white residuals twice the given noise");
    const auto c = codes(measured, white(2e-3, 10), 1e-3);
    EXPECT_EQ(c, std::vector<std::string>{"rmse_above_noise"});
  }
}

// Noise-free data fit to the integrator's accuracy: smooth residuals of 1e-7 V are under the
// voltage resolution and say nothing. A padded end (one voltage repeated) is left out of the
// runs test and the outliers.
TEST(ResidualDiagnostics, ResolutionFloorAndPaddedEnd) {
  const auto measured = curve(0.0, 1);
  std::vector<double> r(kRecords);
  for (int i = 0; i < kRecords; ++i) r[static_cast<std::size_t>(i)] = 1e-7 * std::sin(0.01 * i);
  EXPECT_TRUE(codes(measured, r).empty());

  auto padded = curve(1e-3, 2);
  auto residual = white(1e-3, 3);
  for (int i = 150; i < kRecords; ++i) {
    padded[static_cast<std::size_t>(i)] = padded[149];
    residual[static_cast<std::size_t>(i)] = 4e-4;
  }
  const auto findings = diagnose_residuals(padded.data(), residual.data(), kRecords, std::nullopt);
  EXPECT_EQ(findings.compared, 150);
  EXPECT_NEAR(findings.noise, 1e-3, 3e-4);
  EXPECT_TRUE(diagnostic_warnings("charge", findings).empty());

  // A cycle that failed at the estimate leaves NaN residuals: nothing is judged.
  residual[10] = std::nan("");
  const auto failed = diagnose_residuals(padded.data(), residual.data(), kRecords, std::nullopt);
  EXPECT_TRUE(std::isnan(failed.rmse));
  EXPECT_TRUE(diagnostic_warnings("charge", failed).empty());
}

}  // namespace

// A rest's records are judged at the noise of its experiment's charge and discharge: clean
// ones are quiet, each fault is named, a record equal to the one before it is measured (a
// voltage levelled off at the cycler's resolution, not padding), and a rest too short for a
// test says so instead of passing it.
TEST(ResidualDiagnostics, RestsAtTheCycleNoiseAndTheirShortRecords) {
  using cellfit::least_squares::diagnose_rest;
  constexpr double kNoise = 1.0e-3;
  struct Case {
    const char* what;
    int records;
    double offset;   // V, added to every residual
    double drift;    // V, a linear drift over the rest, peak to peak
    int bad_record;  // 1-based, 20 mV added; 0 none
    std::vector<std::string> codes;
    std::size_t skipped;
  };
  const Case cases[] = {
      {"clean", 20, 0.0, 0.0, 0, {}, 0},
      {"offset", 20, 5.0e-3, 0.0, 0, {"rmse_above_noise"}, 0},
      {"drift", 20, 0.0, 20.0e-3, 0, {"rmse_above_noise", "systematic_residuals"}, 0},
      {"bad record", 20, 0.0, 0.0, 7, {"rmse_above_noise", "outliers"}, 0},
      {"short and clean", 6, 0.0, 0.0, 0, {}, 1},
      {"two records, off", 2, 10.0e-3, 0.0, 0, {"rmse_above_noise"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> r = white(kNoise, 11);
    r.resize(static_cast<std::size_t>(c.records));
    for (std::size_t i = 0; i < r.size(); ++i) {
      r[i] +=
          c.offset + c.drift * (static_cast<double>(i) / static_cast<double>(r.size() - 1) - 0.5);
    }
    if (c.bad_record > 0) r[static_cast<std::size_t>(c.bad_record - 1)] += 20.0e-3;
    // A levelled-off rest: every measured voltage the same.
    const std::vector<double> measured(r.size(), 1.2);
    const auto f = diagnose_rest(measured.data(), r.data(), c.records, std::nullopt, kNoise, 196);
    EXPECT_EQ(f.compared, c.records);
    EXPECT_EQ(f.noise, kNoise);
    EXPECT_EQ(f.noise_source, "charge and discharge");
    EXPECT_EQ(f.skipped.size(), c.skipped);
    if (c.bad_record > 0) {
      EXPECT_EQ(f.outliers, std::vector<int>{c.bad_record});
    }
    std::vector<std::string> got;
    const auto warnings = diagnostic_warnings("rest after_discharge", f);
    for (const auto& w : warnings) got.push_back(w.code);
    EXPECT_EQ(got, c.codes);
    for (const auto& w : warnings) {
      if (w.code == "rmse_above_noise") {
        EXPECT_NE(w.message.find("that of its charge and discharge"), std::string::npos);
      }
    }
  }
}
