// The fit's options of a command-line run.
#pragma once

#include "cellfit/fit.hpp"
#include "cellfit/least_squares/problem.hpp"
#include "cellfit/run_least_squares.hpp"

namespace cellfit::detail {

// The bounds, guess and tolerances of the problem read, the starts, jobs, seed and design of
// the command line.
FitOptions fit_options(const least_squares::Problem& problem, const LeastSquaresRun& run);

}  // namespace cellfit::detail
