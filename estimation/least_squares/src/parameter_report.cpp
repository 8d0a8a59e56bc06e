/*
 * Turns the fitted parameters and their uncertainty into two forms, aligned text lines and a JSON
 * array. Both walk the same rows of the Uncertainty in order and compute no statistics themselves.
 * The text form rounds values and fills gaps with words, while the JSON form passes numbers on
 * unrounded.
 */
#include "cellfit/least_squares/parameter_report.hpp"

#include <cstdio>

namespace cellfit::least_squares {

std::vector<std::string> parameter_lines(const Problem& problem, const Uncertainty& u) {
  std::vector<std::string> lines;
  char line[512];
  if (u.intervals) {
    // The count is at least one: an empty or single-entry `within` gives "from 1 minimum", three
    // entries give "from 3 minima".
    std::snprintf(line, sizeof line,
                  "95 %% profile-likelihood intervals (the other parameters re-fitted; where "
                  "(SS - SS_best) / s^2 <= %.2f, s^2 = SS_best / %d; from %zu minim%s):",
                  kChiSquare95, problem.residual_count() - kParameterCount,
                  u.within.empty() ? std::size_t{1} : u.within.size(),
                  u.within.size() > 1 ? "a" : "um");
  } else {
    std::snprintf(line, sizeof line, "Parameters (no intervals: --no-intervals):");
  }
  lines.emplace_back(line);
  std::snprintf(line, sizeof line, "  %-4s %-6s %14s %14s %14s %12s  %s", "", "unit", "value",
                "95% lower", "95% upper", "SE of x", "verdict");
  lines.emplace_back(line);
  // The placeholders stay in the row wherever an interval or standard error is absent, so the
  // columns keep their alignment.
  for (const ParameterRow& row : u.parameters) {
    char lo[32] = "-";
    char hi[32] = "-";
    char se[32] = "unavailable";
    if (row.interval95_physical) {
      std::snprintf(lo, sizeof lo, "%.6g", (*row.interval95_physical)[0]);
      std::snprintf(hi, sizeof hi, "%.6g", (*row.interval95_physical)[1]);
    }
    if (row.se_x) std::snprintf(se, sizeof se, "%.4g", *row.se_x);
    // Must follow the line above, because a parameter on a bound shows that bound in place of any
    // standard error.
    if (!row.on_bound.empty()) std::snprintf(se, sizeof se, "on %s bound", row.on_bound.c_str());
    std::string verdict = verdict_text(row.verdict);
    // With both flags set the suffix reads " (lower and upper in x)"; with only the second, "
    // (upper in x)".
    if (row.reaches_bound[0] || row.reaches_bound[1]) {
      verdict += std::string(" (") + (row.reaches_bound[0] ? "lower" : "") +
                 (row.reaches_bound[0] && row.reaches_bound[1] ? " and " : "") +
                 (row.reaches_bound[1] ? "upper" : "") + " in x)";
    }
    std::snprintf(line, sizeof line, "  %-4s %-6s %14.7g %14s %14s %12s  %s", row.name.c_str(),
                  row.unit.c_str(), row.physical, lo, hi, se, verdict.c_str());
    lines.emplace_back(line);
  }
  if (!u.gauss_newton.available) {
    lines.emplace_back(
        "  Gauss-Newton standard errors unavailable: " + u.gauss_newton.unavailable_reason + ".");
  }
  return lines;
}

// Unlike the text table, this keeps `se_x` even when `on_bound` is set, so a reader gets both.
// Absent optionals become a default JsonValue.
JsonValue parameters_json(const Uncertainty& u) {
  JsonValue::Array out;
  for (const ParameterRow& row : u.parameters) {
    const auto pair = [](const std::optional<std::array<double, 2>>& v) -> JsonValue {
      if (!v) return JsonValue();
      return JsonValue::Array{(*v)[0], (*v)[1]};
    };
    out.emplace_back(JsonValue::Object{
        {"name", row.name},
        {"unit", row.unit},
        {"x", row.x},
        {"physical", row.physical},
        {"se_x", row.se_x ? JsonValue(*row.se_x) : JsonValue()},
        {"interval95_x", pair(row.interval95_x)},
        {"interval95_physical", pair(row.interval95_physical)},
        {"reaches_bound", JsonValue::Array{row.reaches_bound[0], row.reaches_bound[1]}},
        {"on_bound", row.on_bound.empty() ? JsonValue() : JsonValue(row.on_bound)},
        {"verdict", verdict_text(row.verdict)}});
  }
  return out;
}

}  // namespace cellfit::least_squares
