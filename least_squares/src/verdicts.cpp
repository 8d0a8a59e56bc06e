/*
 * Turns the best fit, the other minima and the optional profiles into a verdict per parameter and
 * into sentences for a reader. minima_within_threshold picks the minima close enough in criterion
 * to matter; parameter_verdicts takes such a selection and compares it with the best point, and
 * its verdicts then feed the three-argument weak_directions. other_mode_notes makes its own
 * selection at kNamedModeLevel and words the nearest separate mode. Parameters are addressed by
 * index throughout, so name tables, bounds, points and verdict arrays must keep one order.
 */
#include "cellfit/least_squares/verdicts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cellfit/least_squares/weak_directions.hpp"

namespace cellfit::least_squares {
namespace {

// These labels appear in the same list of lines as those built by the one-argument
// weak_directions, which has its own copy of the table; change both together.
constexpr const char* kNames[kParameterCount] = {"x1 (-ln k_anode)", "x2 (-ln k_cathode)",
                                                 "x3 (E0)", "x4 (-ln D_H+)", "x5 (R)"};
constexpr const char* kPhysicalNames[kParameterCount] = {"k_a", "k_c", "E0", "D", "R"};

// The best point's own minimum is the one it agrees with to 1e-3 of every width.
bool same_minimum(const Problem& problem, const Point& a, const Point& b) {
  // One coordinate beyond its tolerance is enough to separate two points. With bounds 0 and 20 the
  // tolerance is 0.02; a parameter of zero width must match exactly.
  for (int k = 0; k < kParameterCount; ++k) {
    const auto at = static_cast<std::size_t>(k);
    if (std::fabs(a[at] - b[at]) > 1.0e-3 * (problem.upper[k] - problem.lower[k])) return false;
  }
  return true;
}

// Whether `value` of parameter j lies outside the best point's own mode: its profile interval,
// or without profiles farther than 2 standard errors (1e-3 of the bound width without one).
bool outside_own_mode(const Problem& problem, const Point& best, int j, double value,
                      const Profiles* profiles, const double* standard_error) {
  const auto at = static_cast<std::size_t>(j);
  // The interval used here is best_mode, not the intervals entry that parameter_verdicts reads for
  // bounds and completeness.
  if (profiles != nullptr) {
    const ProfileInterval& own = profiles->best_mode[at];
    return value < own.lower || value > own.upper;
  }
  // A null array becomes NaN, so it takes the same bound-width fallback as a non-finite error.
  // With an error of 0.05 and a best value of 1.0, 1.12 is outside because 0.12 exceeds 0.10.
  const double se = standard_error != nullptr ? standard_error[j] : std::nan("");
  const double allowed =
      std::isfinite(se) ? 2.0 * se : 1.0e-3 * (problem.upper[j] - problem.lower[j]);
  return std::fabs(value - best[at]) > allowed;
}

// How far the other mode's value of parameter j lies from the best's, in the words a reader
// of the physical values uses: a ratio for the rate constants and D (x = -ln of the value), a
// difference in mV or ohm for E0 and R.
std::string difference_text(int j, double other, double best) {
  char text[96];
  const char* name = kPhysicalNames[j];
  if (j == 0 || j == 1 || j == 3) {
    // Since x is a negative logarithm, a smaller x means a larger physical value: best 10 and
    // other 9.307 give exp(0.693), about "2 times larger". A ratio of 0.25 is inverted below and
    // reads "4 times smaller".
    const double ratio = std::exp(best - other);  // value_other / value_best
    const bool larger = ratio >= 1.0;
    std::snprintf(text, sizeof text, "%s %.2g times %s", name, larger ? ratio : 1.0 / ratio,
                  larger ? "larger" : "smaller");
  } else if (j == 2) {
    std::snprintf(text, sizeof text, "%s %.2g mV %s", name, 1000.0 * std::fabs(other - best),
                  other >= best ? "higher" : "lower");
  } else {
    std::snprintf(text, sizeof text, "%s %.2g ohm %s", name, std::fabs(other - best),
                  other >= best ? "higher" : "lower");
  }
  return text;
}

}  // namespace

std::string verdict_text(Verdict verdict) {
  // There is no default case, so a compiler that checks enum switches can point out a newly added
  // verdict that has no text here.
  switch (verdict) {
    case Verdict::determined:
      return "determined";
    case Verdict::reaches_bound:
      return "not determined: the interval reaches a bound";
    case Verdict::two_modes:
      return "two modes within the threshold";
    case Verdict::profile_stopped:
      return "not determined: the profile did not cross the threshold";
    case Verdict::unsimulable:
      return "not determined: the cycle cannot be simulated beyond the interval";
    case Verdict::fixed:
      return "fixed by its bounds";
    case Verdict::not_assessed:
      return "not assessed: no intervals";
  }
  return "";
}

// Returns indices into `minima`, in the order of `minima`, not copies; other_mode_notes relies on
// that order. The scaled rise in the criterion is compared with `level`: with dof 100, best_f
// 2.0e-6 and a minimum at 2.06e-6 the statistic is 3.
std::vector<int> minima_within_threshold(const std::vector<Minimum>& minima, double best_f, int dof,
                                         double level) {
  std::vector<int> within;
  for (std::size_t m = 0; m < minima.size(); ++m) {
    // With best_f zero this is NaN for a minimum also at zero and infinite for a higher one. The
    // NaN fails the level test, so the second condition below is what admits the first.
    const double statistic = dof * (minima[m].f - best_f) / best_f;
    // A noise-free fit (F at its rounding floor) has no threshold worth the name: only the
    // minima at that floor count.
    if (statistic <= level || minima[m].f <= best_f) within.push_back(static_cast<int>(m));
  }
  return within;
}

// The order of the tests is the precedence: fixed, then two modes, then missing profiles, then a
// reached bound, then an incomplete profile. Only a parameter that passes all of them is
// determined, so that verdict requires profiles.
std::array<Verdict, kParameterCount> parameter_verdicts(const Problem& problem, const Point& best,
                                                        const std::vector<Minimum>& within,
                                                        const Profiles* profiles,
                                                        const double* standard_error) {
  std::array<Verdict, kParameterCount> verdicts;
  for (int j = 0; j < kParameterCount; ++j) {
    const auto at = static_cast<std::size_t>(j);
    if (problem.fixed(j)) {
      verdicts[at] = Verdict::fixed;
      continue;
    }
    bool two_modes = false;
    // The best point's own minimum may be in `within` and is skipped. A separate minimum marks
    // only the parameters whose values lie apart, so two minima differing in x1 alone leave the
    // other verdicts to the tests below.
    for (const Minimum& m : within) {
      if (!same_minimum(problem, m.x, best) &&
          outside_own_mode(problem, best, j, m.x[at], profiles, standard_error)) {
        two_modes = true;
      }
    }
    // Tested before the null check, so two modes can be reported even when no intervals were
    // computed.
    if (two_modes) {
      verdicts[at] = Verdict::two_modes;
    } else if (profiles == nullptr) {
      verdicts[at] = Verdict::not_assessed;
    } else if (profiles->intervals[at].reaches_bound[0] ||
               profiles->intervals[at].reaches_bound[1]) {
      verdicts[at] = Verdict::reaches_bound;
    } else if (!profiles->intervals[at].complete) {
      verdicts[at] =
          profiles->intervals[at].unsimulable ? Verdict::unsimulable : Verdict::profile_stopped;
    } else {
      verdicts[at] = Verdict::determined;
    }
  }
  return verdicts;
}

// Gives at most one note per parameter, such as "another mode at 3, k_a 2 times larger"; the
// string stays empty for a fixed parameter or when no separate mode is near enough.
std::array<std::string, kParameterCount> other_mode_notes(const Problem& problem, const Point& best,
                                                          double best_f, int dof,
                                                          const std::vector<Minimum>& minima,
                                                          const Profiles* profiles,
                                                          const double* standard_error) {
  std::array<std::string, kParameterCount> notes;
  const std::vector<int> near = minima_within_threshold(minima, best_f, dof, kNamedModeLevel);
  for (int j = 0; j < kParameterCount; ++j) {
    if (problem.fixed(j)) continue;
    const auto at = static_cast<std::size_t>(j);
    // The minima come smallest criterion first: the first one apart is the nearest in the
    // criterion.
    for (const int index : near) {
      const Minimum& m = minima[static_cast<std::size_t>(index)];
      if (same_minimum(problem, m.x, best) ||
          !outside_own_mode(problem, best, j, m.x[at], profiles, standard_error)) {
        continue;
      }
      char statistic[32];
      // The clamp shows a minimum below best_f as 0. The argument order matters too: std::max
      // returns its first argument when the second is NaN, so 0/0 also prints as 0.
      std::snprintf(statistic, sizeof statistic, "%.2g",
                    std::max(0.0, dof * (m.f - best_f) / best_f));
      notes[at] = std::string("another mode at ") + statistic + ", " +
                  difference_text(j, m.x[at], best[at]);
      break;
    }
  }
  return notes;
}

// Builds on the one-argument overload, then adds a line for each verdict that needs explaining and
// a closing statement on the determined parameters. `unavailable_reason` is used only when the
// statistics are singular.
std::vector<std::string> weak_directions(const estimation::FitStatistics& statistics,
                                         const std::array<Verdict, kParameterCount>& verdicts,
                                         const std::string& unavailable_reason) {
  std::vector<std::string> lines;
  if (statistics.singular) {
    lines.push_back("The Gauss-Newton statistics are unavailable (" + unavailable_reason +
                    "): no correlations to show.");
  } else {
    lines = weak_directions(statistics);
    // The sentence for no strong pair claims every parameter; it is said below, for the
    // determined ones only.
    if (lines.size() == 1 && lines.front().rfind("No two parameters", 0) == 0) lines.clear();
  }
  // Must be read before the loop appends verdict lines; here a non-empty list without singular
  // statistics can only mean correlated pairs.
  const bool pairs_said = !lines.empty() && !statistics.singular;
  std::string determined;
  int determined_count = 0;
  bool every_free_determined = true;
  for (int j = 0; j < kParameterCount; ++j) {
    const auto at = static_cast<std::size_t>(j);
    const std::string name = kNames[j];
    switch (verdicts[at]) {
      case Verdict::determined:
        determined += (determined_count++ == 0 ? "" : ", ") + name;
        break;
      case Verdict::two_modes:
        every_free_determined = false;
        lines.push_back(name +
                        " differs between minima within the threshold: the data do not tell "
                        "them apart, and its interval covers both.");
        break;
      case Verdict::reaches_bound:
        every_free_determined = false;
        lines.push_back(name +
                        ": its 95 % interval reaches a bound; the data do not determine it "
                        "within the bounds.");
        break;
      case Verdict::profile_stopped:
        every_free_determined = false;
        lines.push_back(name +
                        ": its profile did not cross the threshold; the data do not determine "
                        "it as far as the profile went.");
        break;
      case Verdict::unsimulable:
        every_free_determined = false;
        lines.push_back(name +
                        ": its profile met cycles that cannot be simulated before it crossed "
                        "the threshold; the data may admit values beyond its interval.");
        break;
      // Adds no line of its own, but still blocks the summary that speaks for every interval.
      case Verdict::not_assessed:
        every_free_determined = false;
        break;
      // Leaves the flag alone: a fixed parameter does not keep the free ones from being summarised
      // as determined.
      case Verdict::fixed:
        break;
    }
  }
  // The strong claim needs both halves: no correlated pair and every free parameter determined.
  // Otherwise the determined ones are merely listed by name.
  if (every_free_determined && determined_count > 0 && !pairs_said && !statistics.singular) {
    lines.insert(lines.begin(),
                 "No two parameters are correlated by 0.9 or more, and every interval lies "
                 "inside the bounds: the data determine each of them by itself.");
  } else if (determined_count > 0) {
    lines.push_back("The 95 % intervals of " + determined +
                    " lie inside the bounds, one mode each.");
  }
  return lines;
}

}  // namespace cellfit::least_squares
