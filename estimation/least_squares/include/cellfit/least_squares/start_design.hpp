// The starting points of a multi-start fit.
#pragma once

#include <array>
#include <cstdint>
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

}  // namespace cellfit::least_squares
