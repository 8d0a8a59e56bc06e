// The starting points of a multi-start fit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "cellfit/least_squares/problem.hpp"

namespace cellfit::least_squares {

using Point = std::array<double, kParameterCount>;

// `count` starts: the guess, then count - 1 points of a Latin hypercube inside the bounds
// (every free parameter's interval cut into count - 1 equal strata, one point in each, the
// strata of the parameters paired at random), drawn from `seed` with a generator whose
// sequence is fixed by the seed alone, so the set is the same on every platform. Fixed
// parameters keep their value. Precondition: count >= 1, finite bounds.
std::vector<Point> start_points(const Problem& problem, int count, std::uint64_t seed);

// The starts of a run, every one of them a point at which the cycle of every experiment can be
// simulated: the guess (checked by the caller), then the spread points of start_points in
// their order, each one at which the cycle fails replaced by the next point of the same
// sequence. The sequence goes on after the Latin hypercube with points drawn uniformly inside
// the bounds from the same generator, so it is fixed by the seed alone, and so is which point
// replaces which: the set does not depend on `jobs`, the threads the checks run on. At most
// kReplacementLimit points are tried in all; a spread point still failing then stays (its
// start fails at once and reports so). `abandoned` (may be empty) is asked before each point is
// checked, from the checking threads at once; once it is true, no further point is checked
// and the set returned means nothing.
struct StartSet {
  std::vector<Point> points;
  int replaced = 0;      // spread points replaced by later points of the sequence
  int failing = 0;       // spread points left failing at the limit
  long simulations = 0;  // cycles simulated by the checks
};
inline constexpr int kReplacementFactor = 10;  // kReplacementLimit = 10 * count
StartSet simulable_start_points(const Problem& problem, int count, std::uint64_t seed, int jobs,
                                const std::function<bool()>& abandoned = {});

}  // namespace cellfit::least_squares
