// What the correlation of the estimates says, in words.
#pragma once

#include <string>
#include <vector>

#include "cellfit/estimation.hpp"

namespace cellfit::least_squares {

// One sentence per strongly correlated pair of parameters (|r| >= 0.9), strongest first:
// that they move together, and the combination x_a + k x_b that the data do determine,
// k = -r s_a / s_b, with its standard error s_a sqrt(1 - r^2). One sentence saying that
// every parameter is determined by itself when no pair is correlated so strongly, or that
// the statistics are missing when J'J was singular.
std::vector<std::string> weak_directions(const estimation::FitStatistics& statistics);

}  // namespace cellfit::least_squares
