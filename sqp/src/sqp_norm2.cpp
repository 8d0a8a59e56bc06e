// Euclidean norm with scaling against underflow and overflow.
#include <cmath>

#include "sqp_internal.hpp"

namespace cellfit::sqp::detail {
namespace {

// Below this magnitude squares may underflow; they are summed relative to the largest such
// element seen so far.
constexpr double kSmallLimit = 8.232e-11;
// Squares of up to n elements below kLargeLimit / n cannot overflow their sum.
constexpr double kLargeLimit = 1.304e19;

enum class Phase { leading_zeros, scaled_small, unscaled, scaled_large };

}  // namespace

double sqp_norm2(int n, const double* x, int inc) {
  if (n < 1) return 0.0;
  const double large_limit = kLargeLimit / static_cast<double>(n);
  Phase phase = Phase::leading_zeros;
  double sum = 0.0;
  double scale = 0.0;
  // A term relative to the scale, which grows to the largest magnitude seen.
  const auto add_scaled = [&](double magnitude) {
    if (magnitude > scale) {
      const double ratio = scale / magnitude;
      sum = 1.0 + sum * ratio * ratio;
      scale = magnitude;
    } else {
      const double ratio = magnitude / scale;
      sum += ratio * ratio;
    }
  };
  // A plain square, or the switch to the large scale when the square could overflow.
  const auto add_unscaled = [&](double magnitude) {
    if (magnitude >= large_limit) {
      sum = (sum / magnitude) / magnitude + 1.0;
      scale = magnitude;
      phase = Phase::scaled_large;
    } else {
      sum += magnitude * magnitude;
    }
  };
  for (int i = 0; i < n; ++i) {
    const double magnitude = std::fabs(x[static_cast<long>(i) * inc]);
    switch (phase) {
      case Phase::leading_zeros:
        if (magnitude == 0.0) break;
        if (magnitude > kSmallLimit) {
          phase = Phase::unscaled;
          if (magnitude >= large_limit) {
            phase = Phase::scaled_large;
            scale = magnitude;
            sum = 1.0;
          } else {
            sum += magnitude * magnitude;
          }
          break;
        }
        phase = Phase::scaled_small;
        scale = magnitude;
        sum = 1.0;
        break;
      case Phase::scaled_small:
        if (magnitude > kSmallLimit) {
          // Leave the scaled sum: the elements so far are tiny, their unscaled squares safe.
          sum = (sum * scale) * scale;
          phase = Phase::unscaled;
          add_unscaled(magnitude);
        } else {
          add_scaled(magnitude);
        }
        break;
      case Phase::unscaled:
        add_unscaled(magnitude);
        break;
      case Phase::scaled_large:
        add_scaled(magnitude);
        break;
    }
  }
  switch (phase) {
    case Phase::leading_zeros:
      return 0.0;
    case Phase::unscaled:
      return std::sqrt(sum);
    default:
      return scale * std::sqrt(sum);
  }
}

}  // namespace cellfit::sqp::detail
