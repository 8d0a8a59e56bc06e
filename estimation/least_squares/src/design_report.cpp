/*
 * Presents a finished Design as text lines for a reader and as a JSON value, without running any
 * simulation. Both forms take the first experiment as the reference for records and intervals, so
 * the problem must hold at least one. They walk the candidates in their stored order, because
 * design.best is an index into it. A precision that could not be computed shows as a sentence in
 * the text and keeps its NaN values in the JSON value.
 */
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cellfit/least_squares/design.hpp"

namespace cellfit::least_squares {
namespace {

constexpr const char* kNames[kParameterCount] = {"x1", "x2", "x3", "x4", "x5"};
// Runs parallel to kNames: both are indexed by the same parameter number.
constexpr const char* kMeanings[kParameterCount] = {"-ln k_anode", "-ln k_cathode", "E0",
                                                    "-ln D_H+", "R"};

// The layout must hold exactly one conversion for a double; text beyond 63 characters is cut off.
std::string format(const char* layout, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, layout, value);
  return buffer;
}

// The standard errors and the largest correlation of one row, or what is missing.
std::string precision_text(const Precision& p) {
  // Returns before the numbers, as a singular precision holds only NaN and its pair names no real
  // correlation.
  if (p.singular) return "   J'J is singular: the parameters are not all determined";
  std::string text;
  for (double s : p.standard_error) text += format(" %11.4g", s);
  // The sign is always printed, as in "x1,x4 -0.912".
  return text + "   " + kNames[p.pair[0]] + "," + kNames[p.pair[1]] +
         format(" %+.3f", p.largest_correlation);
}

JsonValue::Array numbers(const double* values, int count) {
  JsonValue::Array out;
  for (int i = 0; i < count; ++i) out.emplace_back(values[i]);
  return out;
}

// Appends the members that describe a precision to `object`.
void add_precision(JsonValue::Object& object, const Precision& p) {
  // NaN entries are passed on as they are; the JSON writer turns them into null.
  object.emplace_back("standard_error", numbers(p.standard_error, kParameterCount));
  object.emplace_back("largest_correlation", p.largest_correlation);
  object.emplace_back("correlated_pair", JsonValue::Array{kNames[p.pair[0]], kNames[p.pair[1]]});
}

}  // namespace

std::vector<std::string> design_lines(const Problem& problem, const Design& design) {
  const estimation::Experiment& first = problem.experiments.front();
  std::vector<std::string> lines;
  lines.emplace_back(
      "Design of the next experiment (local, linearised: the Gauss-Newton covariance at this "
      "estimate, with the new experiment's noise taken as this fit's):");
  // States the rule by which design_experiments scaled the intervals: with experiment 1 at 2 A the
  // factor reads "2 A / |I|".
  lines.emplace_back("  a candidate at current I has the " + std::to_string(first.ndata) +
                     " records and NOUT " + std::to_string(first.conditions.nout) +
                     " of experiment 1 (" + first.directory + ") and its output intervals times " +
                     format("%.6g A / |I|", std::fabs(first.conditions.current)));
  // The widths here must match the rows: 31 characters before the first error, then 12 for each
  // parameter, the same as " %11.4g" takes.
  std::string header = "  current / A   intervals / s  ";
  for (const char* name : kNames) header += std::string("       se ") + name;
  lines.push_back(header + "   largest correlation");
  char head[64];
  std::snprintf(head, sizeof head, "  %-29s", "present experiments");
  lines.push_back(head + precision_text(design.present));
  for (std::size_t c = 0; c < design.candidates.size(); ++c) {
    const DesignCandidate& candidate = design.candidates[c];
    // The two intervals are joined first so that they pad as one column of 15; a longer pair
    // pushes the rest of its row to the right.
    std::snprintf(head, sizeof head, "  %-13.6g %-15s", candidate.current,
                  (format("%.4g", candidate.charge_interval) + " / " +
                   format("%.4g", candidate.discharge_interval))
                      .c_str());
    std::string line = head;
    if (!candidate.simulated) {
      line += "   cannot be run: " + candidate.reason;
    } else {
      line += precision_text(candidate.joint);
    }
    // A negative best, when no candidate was usable, matches no row, so the marker is then left
    // out.
    if (static_cast<int>(c) == design.best) {
      line += std::string("   <- shrinks ") + kNames[design.worst] + " (" +
              kMeanings[design.worst] + "), the worst determined now, most";
    }
    lines.push_back(line);
  }
  return lines;
}

JsonValue design_json(const Problem& problem, const Design& design) {
  const estimation::Experiment& first = problem.experiments.front();
  JsonValue::Array candidates;
  for (std::size_t c = 0; c < design.candidates.size(); ++c) {
    const DesignCandidate& candidate = design.candidates[c];
    JsonValue::Object row{{"current", candidate.current},
                          {"charge_interval_s", candidate.charge_interval},
                          {"discharge_interval_s", candidate.discharge_interval},
                          {"records", first.ndata},
                          {"simulated", candidate.simulated}};
    // Rows differ in their members: a simulated one carries the precision, even if singular, and a
    // failed one the reason instead. A reader of the JSON should look at "simulated" first.
    if (candidate.simulated) {
      add_precision(row, candidate.joint);
    } else {
      row.emplace_back("reason", candidate.reason);
    }
    // True for at most one row, the one the text marks with an arrow.
    row.emplace_back("best", static_cast<int>(c) == design.best);
    candidates.emplace_back(std::move(row));
  }
  JsonValue::Object present;
  add_precision(present, design.present);
  return JsonValue::Object{{"method", "local, linearised"},
                           {"reference_experiment", first.directory},
                           {"worst_determined", kNames[design.worst]},
                           {"present", present},
                           {"candidates", candidates}};
}

}  // namespace cellfit::least_squares
