// How well the data determine each parameter at the best point: Gauss-Newton standard errors,
// profile-likelihood intervals over every minimum within the threshold, and the verdicts and
// words derived from them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cellfit/least_squares/gauss_newton.hpp"
#include "cellfit/least_squares/multistart.hpp"
#include "cellfit/least_squares/profile.hpp"
#include "cellfit/least_squares/solver.hpp"
#include "cellfit/least_squares/verdicts.hpp"

namespace cellfit::least_squares {

class WorkAhead;

// One parameter as reported. Intervals are [lo, hi]; reaches_bound is [lower, upper] in the
// optimizer variable x_j (for x1, x2 and x4, the negative logarithms, the lower bound of x is
// the upper end of the physical value).
struct ParameterRow {
  std::string name;  // "k_a", "k_c", "E0", "D", "R"
  std::string unit;  // of the physical value
  double x = 0.0;
  double physical = 0.0;
  std::optional<double> se_x;  // none when unavailable, on a bound or fixed
  std::optional<std::array<double, 2>> interval95_x;
  std::optional<std::array<double, 2>> interval95_physical;
  std::array<bool, 2> reaches_bound = {};
  std::string on_bound;                // "lower", "upper" or empty
  std::vector<ProfileSample> profile;  // Profiles::samples of j; empty without intervals
  Verdict verdict = Verdict::not_assessed;
};

struct Uncertainty {
  GaussNewton gauss_newton;
  bool intervals = false;  // profiles computed
  Profiles profiles;
  std::vector<Minimum> within;  // the minima within the threshold, best first
  std::array<ParameterRow, kParameterCount> parameters;
  std::vector<std::string> weak_directions;
  long simulations = 0;  // of the Jacobian and the profiles
};

// The physical value of optimizer variable j: exp(-x) for x1, x2, x4, else x.
double physical_value(int j, double x);

// Where the profiles begin: the best point, then each minimum of `within` (those within the
// threshold, best first) that lies apart from it.
std::vector<ProfileStart> profile_starts(const Problem& problem, const Point& best, double best_f,
                                         const std::vector<Minimum>& within);

// At `best` (criterion best_f) with the distinct minima of the starts: the Gauss-Newton
// statistics from the fit's forward-difference Jacobian (unavailable when a simulation of it
// failed), and with `intervals` the profiles on `jobs` threads, branches from `best` and from
// every other minimum within the threshold. Check profiles.found_lower: the best point then
// is not the minimum.
// With `ahead`, its statistics and branches are taken from there (the same values).
Uncertainty assess_uncertainty(const Problem& problem, const Point& best, double best_f,
                               const std::vector<Minimum>& minima, bool intervals, int jobs,
                               WorkAhead* ahead = nullptr);

// The start that tries the one symmetry the data are known to admit: where k_a is near k_c a
// second minimum lies with the two roughly swapped, often missed by every start. Solves from
// `best` with x1 and x2 exchanged (each moved into its bounds); nullopt when x1 and x2 agree
// to 1e-3 of their bound widths or either is fixed.
std::optional<StartResult> swapped_rates_start(const Problem& problem, const Point& best,
                                               const SolverOptions& options);

// The swapped-rates start from `best`, continued (continue_start) when it stopped short of
// convergence lower than best.f: the swapped end the assessment weighs.
std::optional<StartResult> swapped_end(const Problem& problem, const StartResult& best,
                                       const SolverOptions& options);

// Everything after the starts: from the selected start `best`, the swapped-rates start (its
// end joins the minima; if it is lower, it becomes the best point), then the uncertainty; if a
// profile reaches below the best point (by more than 0.01 s^2 and more than 1e-12 in the
// criterion), the fit continues from there once, and the uncertainty
// is assessed again around the new best point. A lower end that stopped short of convergence
// is continued (continue_start) first; it replaces the answer, converged or not, when its
// criterion is lower by more than 1e-12 (below that, both are the same answer).
struct Assessment {
  StartResult best;             // the reported point
  std::string moved_by;         // "", "swapped rates" or "profile": what moved the best point
  std::vector<Minimum> minima;  // distinct minima of the starts and the swapped start
  std::optional<StartResult> swapped;
  Point swapped_from = {};  // where the swapped-rates start began
  Uncertainty uncertainty;
  long simulations = 0;  // beyond the starts'
};
// With `ahead` (made with the same problem and options), whatever it has done ahead is taken
// from there instead of being done again: the result is the same.
Assessment assess_best(const Problem& problem, const std::vector<StartResult>& results,
                       const StartResult& best, bool intervals, int jobs,
                       const SolverOptions& options, WorkAhead* ahead = nullptr);

}  // namespace cellfit::least_squares
