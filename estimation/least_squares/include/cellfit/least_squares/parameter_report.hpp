// The least-squares mode's views of the uncertainty: the console table and the report's
// "parameters".
#pragma once

#include <string>
#include <vector>

#include "cellfit/least_squares/json_writer.hpp"
#include "cellfit/least_squares/uncertainty.hpp"

namespace cellfit::least_squares {

// The console table: per parameter the physical value, its 95 % interval, the Gauss-Newton
// standard error of x and the verdict, with a header saying what the interval is.
std::vector<std::string> parameter_lines(const Problem& problem, const Uncertainty& u);

// The report's "parameters": five objects with name, unit, x, physical, se_x (null when
// unavailable), interval95_x, interval95_physical (null without intervals), reaches_bound,
// on_bound and verdict.
JsonValue parameters_json(const Uncertainty& u);

}  // namespace cellfit::least_squares
