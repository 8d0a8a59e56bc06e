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

// A second minimum is named beside a verdict up to this chi-square difference from the best: a
// mode just past the 95 % threshold (3.84) is still one the data barely reject (at 8.1 the
// likelihood ratio is 1 in 57), and in fits of a truth with k_a near k_c the answer was the
// swapped mode while the truth's own lay at 4.6 and 8.1.
inline constexpr double kNamedModeLevel = 10.0;

// For each parameter, the words that name the nearest other minimum (the lowest criterion
// apart from the best point's own) within kNamedModeLevel whose x_j lies outside the best
// point's own mode (as for parameter_verdicts), e.g. "another mode at 8.1, k_a 43 times
// larger" or "another mode at 4.6, E0 12 mV higher"; empty for a parameter fixed by its bounds
// and where there is none. `minima` are all the distinct minima, `best_f` the criterion at
// `best` and `dof` the residuals less five.
std::array<std::string, kParameterCount> other_mode_notes(const Problem& problem, const Point& best,
                                                          double best_f, int dof,
                                                          const std::vector<Minimum>& minima,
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
