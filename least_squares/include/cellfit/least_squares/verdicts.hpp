// What the intervals and the minima say of each parameter, in one word and in one sentence.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "cellfit/estimation.hpp"
#include "cellfit/least_squares/multistart.hpp"
#include "cellfit/least_squares/profile.hpp"

namespace cellfit::least_squares {

enum class Verdict {
  determined,       // its interval crosses the threshold inside the bounds, one mode
  reaches_bound,    // its interval reaches a bound
  two_modes,        // minima within the threshold differ in it
  profile_stopped,  // its profile did not cross the threshold (flat, or out of points)
  unsimulable,      // its profile met cycles that cannot be simulated before it crossed
  fixed,            // its bounds coincide
  not_assessed,     // no intervals were computed and no second mode was seen
};

// The report's words for a verdict: "determined", "not determined: the interval reaches a
// bound", "two modes within the threshold", ...
std::string verdict_text(Verdict verdict);

// The indices of the minima (smallest criterion first, the best point's own first) whose sum
// of squares lies within `level` s^2 of the best, s^2 = SS_best / dof: with the criterion
// F = SS / dof that is dof (F_m - F_best) / F_best <= level.
std::vector<int> minima_within_threshold(const std::vector<Minimum>& minima, double best_f, int dof,
                                         double level = kChiSquare95);

// The verdict of every parameter at the best point `best`. A minimum within the threshold
// (other than the one at `best`) whose x_j lies outside the interval of the best point's own
// mode (profiles->best_mode; without profiles, farther than 2 standard errors, or than 1e-3
// of the bound width when there is none) makes x_j "two modes". Then, with profiles, an
// interval that reaches a bound, then one whose profile stopped (unsimulable where it met
// cycles that cannot be simulated); else determined.
std::array<Verdict, kParameterCount> parameter_verdicts(const Problem& problem, const Point& best,
                                                        const std::vector<Minimum>& within,
                                                        const Profiles* profiles,
                                                        const double* standard_error);

// The weak directions as weak_directions(statistics) gives them, agreeing with the verdicts:
// one sentence per parameter that is not determined (why), and the sentence that the data
// determine a parameter by itself only for parameters whose verdict is "determined". Where
// the statistics are unavailable, `unavailable_reason` is said.
std::vector<std::string> weak_directions(const estimation::FitStatistics& statistics,
                                         const std::array<Verdict, kParameterCount>& verdicts,
                                         const std::string& unavailable_reason);

}  // namespace cellfit::least_squares
