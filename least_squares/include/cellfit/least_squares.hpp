// The multi-start Levenberg-Marquardt fit of the residual vector, beside the specified SQP
// run: the problem and its residual model (least_squares/problem.hpp), the starting points
// (start_design.hpp), one start (solver.hpp), many starts on several threads and the minima
// they found (multistart.hpp), the correlations in words (weak_directions.hpp) and the design
// of the next experiment (design.hpp). The mode of the command line is built on these by
// cellfit::fit.
#pragma once

#include <cstdint>

namespace cellfit::least_squares {

inline constexpr std::uint64_t kDefaultSeed = 20240613;

// Where the fit's Jacobian comes from: one simulation of the cycle with forward sensitivities
// per Jacobian (the default), or forward differences of plain simulations, five per Jacobian
// (`--jacobian fd`).
enum class JacobianMethod { sensitivities, forward_differences };

}  // namespace cellfit::least_squares
