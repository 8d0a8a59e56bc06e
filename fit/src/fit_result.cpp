// The last phase of a fit: what the search adds to the assessment of its answer.
#include <array>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "cellfit/least_squares/verdicts.hpp"
#include "fit_phases.hpp"

namespace cellfit::detail {
namespace {

namespace ls = least_squares;

// Copies what the search found into the FitResult that the caller receives. add_search drives it:
// it records the best start and the swapped one, lets name_other_modes extend the verdicts, lets
// minima_of sort the minima into two lists, then copies the starts and the run's own data. It
// needs a result that the assessment of the point has already filled, since it appends to the
// parameters' verdicts and adds to the simulation count instead of setting them. outcome_of also
// serves the progress reports made while the starts are running.
Minimum minimum_of(const ls::Minimum& m) {
  Minimum out;
  out.x = m.x;
  out.f = m.f;
  out.starts = m.starts;
  out.on_lower = m.on_lower;
  out.on_upper = m.on_upper;
  return out;
}

// The distinct minima and, apart, the ends that bounds hold at a criterion the data reject.
void minima_of(const ls::Problem& problem, std::vector<ls::Minimum> minima, FitResult& result) {
  // The ends are taken out before either list is copied, so that none appears in both. minima is a
  // copy by value, which leaves the assessment's own list whole.
  const std::vector<ls::Minimum> held =
      ls::take_rejected_bound_ends(minima, problem.residual_count());
  for (const ls::Minimum& m : minima) result.minima.push_back(minimum_of(m));
  for (const ls::Minimum& m : held) result.bound_ends.push_back(minimum_of(m));
}

// Another minimum of the search within a chi-square difference of 10 named after each verdict
// of a parameter it differs in.
void name_other_modes(const ls::Problem& problem, const ls::Assessment& assessment,
                      FitResult& result) {
  const ls::Uncertainty& u = assessment.uncertainty;
  // Residuals less the fitted parameters: 205 residuals and 5 parameters leave 200 degrees of
  // freedom.
  const int dof = problem.residual_count() - kParameters;
  // The profiles are handed over only when intervals were computed; otherwise the pointer is null
  // and the standard errors are still passed.
  const std::array<std::string, kParameters> notes = ls::other_mode_notes(
      problem, assessment.best.x, assessment.best.f, dof, assessment.minima,
      u.intervals ? &u.profiles : nullptr, u.gauss_newton.statistics.standard_error);
  for (std::size_t j = 0; j < result.parameters.size() && j < notes.size(); ++j) {
    // The note is appended, so running this twice on one result would repeat it. An empty note
    // leaves the verdict unchanged.
    if (!notes[j].empty()) result.parameters[j].verdict += "; " + notes[j];
  }
}

}  // namespace

// The basin's index is passed on 0-based; the JSON writer adds 1 and takes a negative one as none.
StartOutcome outcome_of(const ls::Point& start, const ls::StartResult& r) {
  StartOutcome s;
  s.x0 = start;
  s.x = r.x;
  s.f = r.f;
  s.converged = r.converged;
  s.simulations = r.simulations;
  s.sensitivity_simulations = r.sensitivity_simulations;
  s.iterations = r.iterations;
  s.stop_reason = r.stop_reason;
  s.stopped_in_basin_of = r.basin;
  return s;
}

std::string utc_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, not a shared static one, and gives UTC, which the
  // literal Z in the format promises. The stamp takes 20 characters and a terminator, well within
  // the buffer.
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return stamp;
}

void add_search(const FitProblem& fit_problem, const FitOptions& options, const Starts& starts,
                const ls::Assessment& assessment, FitResult& result) {
  result.best_start = starts.best;
  result.continued = starts.continued;
  result.continued_iterations = starts.continued_iterations;
  result.moved_by = assessment.moved_by;
  if (assessment.swapped) {
    result.swapped_start = outcome_of(assessment.swapped_from, *assessment.swapped);
  }
  name_other_modes(fit_problem.problem, assessment, result);
  minima_of(fit_problem.problem, assessment.minima, result);
  // points and results run in parallel: the same index is the same start, with the extra starts at
  // the end.
  for (std::size_t i = 0; i < starts.results.size(); ++i) {
    result.starts.push_back(outcome_of(starts.points[i], starts.results[i]));
  }
  result.starts_replaced = starts.replaced;
  result.seed = options.seed;
  result.finished_at = utc_time_stamp();
  result.jobs = fit_problem.jobs;
  // Added to what the result already counts: with 100 there, 20 for choosing points, 30 for the
  // assessment and two starts of 400 and 500, the total is 1050.
  result.simulations += starts.simulations + assessment.simulations;
  for (const auto& r : starts.results) result.simulations += r.simulations;
}

}  // namespace cellfit::detail
