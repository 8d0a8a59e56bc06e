// The console view of a FitResult, and the specified result file, which shares its lines.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cellfit/report.hpp"
#include "cellfit/textio.hpp"

namespace cellfit {
namespace {

// A blank line of the specified report is a written item of 24 spaces, not an empty line, so it
// goes through the same free-format writer as the labelled lines.
constexpr std::string_view kBlankLine24 = "                        ";
// Both tables are indexed by the 0-based parameter number, in the order of the vector x;
// print_design uses one index for both, so their entries must stay in step.
constexpr const char* kVariables[kParameters] = {"x1", "x2", "x3", "x4", "x5"};
constexpr const char* kMeanings[kParameters] = {"-ln k_anode", "-ln k_cathode", "E0", "-ln D_H+",
                                                "R"};

// The layout must take exactly one double: it reaches snprintf as a plain pointer, so a wrong
// conversion is undefined behaviour. Text around the number is allowed, but the result is cut off
// after 63 characters.
std::string format(const char* layout, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, layout, value);
  return buffer;
}

// Each value brings its own leading space, which is why the callers' layouts end in "x =%s"
// without one. Ten significant digits keep five values below 100 characters, well within the
// 512-byte line buffers they are printed into.
std::string point_text(const Vector5& x) {
  std::string text;
  for (double v : x) text += format(" %.10g", v);
  return text;
}

// The criterion and the seven labelled lines of the specified result, as free-format text.
std::string result_lines(double f, const Vector5& x, bool with_blank_lines) {
  // Back from the fitted variables to physical values: elements 0, 1 and 3 are negative
  // logarithms, so x1 = 20 prints as exp(-20), about 2.06e-9; E0 and R are fitted as they are.
  const double p[kParameters] = {std::exp(-x[0]), std::exp(-x[1]), x[2], std::exp(-x[3]), x[4]};
  std::string out;
  // The span only views the braced list, whose array lives until the end of the statement that
  // calls the lambda, so the items have to be turned into text within that call.
  const auto line = [&out](std::initializer_list<textio::WriteItem> items) {
    textio::append_free_format(out,
                               std::span<const textio::WriteItem>(items.begin(), items.size()));
  };
  // The blank lines are the only difference between the console report and the result file; a
  // changed label or value changes both.
  if (with_blank_lines) line({kBlankLine24});
  line({"Objective Function: ", f});
  if (with_blank_lines) line({kBlankLine24});
  line({"Optimized Variables: "});
  line({"Rate constant at anode:", p[0]});
  line({"Rate constant at cathode:", p[1]});
  line({"Formal potential:", p[2]});
  line({"Diffusion coefficient of protons:", p[3]});
  line({"Cell resistance excluding the membrane:", p[4]});
  return out;
}

// The length of the residual vector: each record gives one charge and one discharge residual, each
// compared rest record one more. An experiment with 200 records and 10 rest records counts 410.
// The printed degrees of freedom are derived from this number.
int residual_count(const FitResult& result) {
  int count = 0;
  for (const auto& e : result.experiments) count += 2 * e.records + e.rest_records;
  return count;
}

// The 1-SE uncertainty of a parameter's physical value: a factor for the logarithmic ones
// (x = -ln p, so p lies within p / exp(se) .. p * exp(se)), a +- in the unit for the others.
std::string uncertainty_text(const ParameterEstimate& p) {
  // The order of the tests matters: a parameter held on a bound is reported as such before any
  // error is looked at, and the +- form is reached only when there is no factor.
  if (!p.on_bound.empty()) return "none: on its " + p.on_bound + " bound";
  if (p.se_factor) return format("x/ %.4g", *p.se_factor);
  if (!p.se_physical) return "not available";
  // The percentage is relative to the magnitude of the value, so it stays positive for a negative
  // one: a value of 0.05 with an error of 0.001 gives "+- 0.001", the unit and "(2 %)".
  return format("+- %.4g ", *p.se_physical) + p.unit +
         format(" (%.3g %%)", 100.0 * *p.se_physical / std::fabs(p.physical));
}

void print_statistics(std::ostream& out, const FitResult& result) {
  static const char* const kNames[kParameters] = {"x1 = -ln k_anode", "x2 = -ln k_cathode",
                                                  "x3 = E0 / V", "x4 = -ln D_H+", "x5 = R / ohm"};
  const Statistics& s = result.statistics;
  const Vector5& x = result.x;
  char line[320];
  std::snprintf(line, sizeof line,
                "Gauss-Newton statistics at the best point (%d of %d residuals used; residual "
                "variance %.4g V^2)",
                s.rows_used, residual_count(result), s.residual_variance);
  out << line << '\n';
  // Without statistics only the headline above appears; print_parameters gives the reason further
  // down the report.
  if (!s.available) return;
  std::snprintf(line, sizeof line, "  %-20s %16s %12s   %-5s %14s %-11s %s", "variable",
                "value of x", "std. err. x", "", "physical value", "unit",
                "physical uncertainty (1 std. error)");
  out << line << '\n';
  for (int j = 0; j < kParameters; ++j) {
    const auto at = static_cast<std::size_t>(j);
    // The parameter list may be shorter than the vector x. A missing entry leaves p null, and the
    // row then shows x with the standard error from the statistics, an empty name and unit, and 0
    // as the physical value.
    const ParameterEstimate* p = at < result.parameters.size() ? &result.parameters[at] : nullptr;
    // Three sources in order of preference: the bound the parameter lies on, its own standard
    // error, then the one in the statistics.
    const std::string se =
        p && !p->on_bound.empty()
            ? "on " + p->on_bound
            : (p && p->se_x ? format("%.4g", *p->se_x) : format("%.4g", s.standard_error[at]));
    // The temporary strings behind these c_str() calls live until the end of the full expression,
    // so snprintf may read them here; storing such a pointer for later use would leave it
    // dangling.
    std::snprintf(line, sizeof line, "  %-20s %16.10g %12s   %-5s %14.6g %-11s %s", kNames[j],
                  x[at], se.c_str(), p ? p->name.c_str() : "", p ? p->physical : 0.0,
                  p ? p->unit.c_str() : "", p ? uncertainty_text(*p).c_str() : "");
    out << line << '\n';
  }
  out << "  (x/ f: the physical value lies within value / f .. value * f; the model's constants "
         "fix the units of k_a, k_c and D)\n";
  bool any_bound = false;
  for (const ParameterEstimate& p : result.parameters) any_bound = any_bound || !p.on_bound.empty();
  if (any_bound) {
    out << "  (the standard errors and correlations of the others hold with the parameters on "
           "a bound fixed there)\n";
  }
  out << "  correlation     x1      x2      x3      x4      x5\n";
  for (std::size_t a = 0; a < kParameters; ++a) {
    std::string text = "  x" + std::to_string(a + 1) + "         ";
    for (const double r : s.correlation[a]) text += format(" %7.3f", r);
    out << text << '\n';
  }
}

// "  on bounds: x5 lower, x4 upper" for a minimum held by its bounds; empty otherwise.
std::string bounds_text(const Minimum& m) {
  std::string text;
  for (std::size_t j = 0; j < kParameters; ++j) {
    if (!m.on_lower[j] && !m.on_upper[j]) continue;
    // The first entry opens the text and later ones add a comma, so a minimum off all its bounds
    // yields an empty string. A parameter flagged on both sides is shown as lower.
    text += (text.empty() ? "  on bounds: x" : ", x") + std::to_string(j + 1) +
            (m.on_lower[j] ? " lower" : " upper");
  }
  return text;
}

// Picks out the warnings about the inputs rather than the fit. print_assessment drops these when
// options.input_warnings is false; a warning with any other code is printed regardless, so a new
// input warning needs its code here to be suppressible.
bool is_input_warning(const Warning& w) {
  return w.code == "guess_moved" || w.code == "tolerance" || w.code == "directory_not_locked" ||
         w.code == "decimal_comma";
}

void print_diagnostics(std::ostream& out, const FitResult& result) {
  // One step with a given noise is enough to make the heading say "given" for the whole table.
  bool given = false;
  for (const auto& e : result.experiments) {
    for (const auto& d : e.steps) given = given || d.noise_given;
  }
  const bool numbered = result.experiments.size() > 1;
  out << "Residual diagnostics (noise "
      << (given ? "given" : "from the second differences of the measured voltages")
      << "; corr.: lag-1 autocorrelation of the residuals, p: its one-sided p-value):\n";
  // The step column is as wide as its longest label: "rest before_discharge" is wider than
  // the 16 characters of charge and discharge.
  int width = 16;
  // The width must be known before the header is printed, hence a pass of its own. With several
  // experiments the label gains a number and a space: "2 rest before_discharge" needs 23
  // characters where the step alone needs 21.
  for (std::size_t e = 0; e < result.experiments.size(); ++e) {
    for (const StepDiagnostics& d : result.experiments[e].steps) {
      const std::size_t length = (numbered ? std::to_string(e + 1).size() + 1 : 0) + d.step.size();
      width = std::max(width, static_cast<int>(length));
    }
  }
  const std::string first = numbered ? "experiment, step" : "step";
  // "experiment, step" is exactly 16 characters long, the smallest width, so this unsigned
  // subtraction cannot wrap around. A longer heading would need a larger starting width.
  out << "  " << first << std::string(static_cast<std::size_t>(width) - first.size(), ' ')
      << "  records  RMSE / mV  noise / mV  RMSE/noise  corr.        p  outliers\n";
  std::vector<std::string> notes;
  for (std::size_t e = 0; e < result.experiments.size(); ++e) {
    for (const StepDiagnostics& d : result.experiments[e].steps) {
      const std::string label = numbered ? std::to_string(e + 1) + " " + d.step : d.step;
      const bool borrowed = d.noise_source == "charge and discharge";
      char line[240];
      // RMSE and noise are held in volts and printed in millivolts: 0.0005 V against 0.00025 V
      // shows 0.5, 0.25 and a ratio of 2. A noise of 0 prints the ratio as 0 instead of dividing
      // by it. The "+" takes the place of a space, so marked rows stay aligned.
      std::snprintf(line, sizeof line, "  %-*s  %7d  %9.4g  %10.4g%s%10.3g  %5.2f  %7.2g  %8zu",
                    width, label.c_str(), d.records, 1000.0 * d.rmse, 1000.0 * d.noise,
                    borrowed ? "+" : " ", d.noise > 0.0 ? d.rmse / d.noise : 0.0,
                    d.lag1_correlation, d.runs_p_value, d.outliers.size());
      out << line << '\n';
      // Remarks on skipped tests are collected and printed after the table, so that they do not
      // break up its rows.
      if (!d.skipped.empty()) {
        std::string note =
            "  " + label + ": " + std::to_string(d.records) + " records, too few to test for ";
        for (std::size_t k = 0; k < d.skipped.size(); ++k) {
          note += (k > 0 ? ", " : "") + d.skipped[k];
        }
        notes.push_back(note + "; those tests were not made");
      }
    }
  }
  bool borrowed = false;
  for (const auto& e : result.experiments) {
    for (const auto& d : e.steps) borrowed = borrowed || d.noise_source == "charge and discharge";
  }
  if (borrowed) {
    out << "  (+: a rest's noise is that of its experiment's quieter step, charge or discharge: "
           "the same voltage channel; a rest's few, far-apart records do not give their own)\n";
  }
  for (const std::string& note : notes) out << note << '\n';
}

// The standard errors and the largest correlation of one design row, or what is missing.
std::string precision_text(bool singular, const Vector5& standard_error, double largest_correlation,
                           const std::array<int, 2>& pair) {
  // A singular matrix returns before the errors, the correlation and the pair are used. Otherwise
  // the pair holds 0-based indices: {0, 4} with -0.95 ends the row in "x1,x5 -0.950".
  if (singular) return "   J'J is singular: the parameters are not all determined";
  std::string text;
  for (double s : standard_error) text += format(" %11.4g", s);
  return text + "   " + kVariables[pair[0]] + "," + kVariables[pair[1]] +
         format(" %+.3f", largest_correlation);
}

void print_design(std::ostream& out, const FitResult& result, const Design& design) {
  // reference_experiment is 1-based, as printed, and must name an existing experiment, because the
  // index is not checked.
  const ExperimentFit& reference =
      result.experiments[static_cast<std::size_t>(design.reference_experiment - 1)];
  out << "Design of the next experiment (local, linearised: the Gauss-Newton covariance at this "
         "estimate, with the new experiment's noise taken as this fit's):\n";
  // The printed factor keeps current times interval constant: with a reference of 0.5 A and a 10 s
  // interval, a candidate at 1 A has 5 s.
  out << "  a candidate at current I has the " << reference.records << " records and NOUT "
      << reference.outputs << " of experiment " << design.reference_experiment << " ("
      << reference.directory << ") and its output intervals times "
      << format("%.6g A / |I|", std::fabs(reference.current)) << '\n';
  std::string header = "  current / A   intervals / s  ";
  for (const char* name : kVariables) header += std::string("       se ") + name;
  out << header << "   largest correlation\n";
  char head[64];
  // Two spaces and 29 characters make 31, the width of a candidate's two leading columns (2 + 13 +
  // 1 + 15) and of the header's, so the standard errors line up below their titles.
  std::snprintf(head, sizeof head, "  %-29s", "present experiments");
  out << head
      << precision_text(design.present_singular, design.present_standard_error,
                        design.present_largest_correlation, design.present_correlated_pair)
      << '\n';
  for (const DesignCandidate& candidate : design.candidates) {
    std::snprintf(head, sizeof head, "  %-13.6g %-15s", candidate.current,
                  (format("%.4g", candidate.charge_interval) + " / " +
                   format("%.4g", candidate.discharge_interval))
                      .c_str());
    std::string line = head;
    // A candidate whose cycle could not be simulated has no precision to show; its row gives the
    // reason instead.
    if (!candidate.simulated) {
      line += "   cannot be run: " + candidate.reason;
    } else {
      line += precision_text(candidate.singular, candidate.standard_error,
                             candidate.largest_correlation, candidate.correlated_pair);
    }
    if (candidate.best) {
      line += std::string("   <- shrinks ") + kVariables[design.worst_determined] + " (" +
              kMeanings[design.worst_determined] + "), the worst determined now, most";
    }
    out << line << '\n';
  }
}

void print_experiments(std::ostream& out, const FitResult& result) {
  out << "Experiments (" << result.experiments.size()
      << ", one parameter vector; the criterion is the total sum of squares over "
      << residual_count(result) << " - 5):\n";
  out << "   #  current / A  records  RMSE charge / mV  RMSE discharge / mV  directory\n";
  for (std::size_t e = 0; e < result.experiments.size(); ++e) {
    const ExperimentFit& experiment = result.experiments[e];
    char line[128];
    std::snprintf(line, sizeof line, "  %2zu  %11.6g  %7d  %16.4g  %19.4g  ", e + 1,
                  experiment.current, experiment.records, 1000.0 * experiment.rmse_charge,
                  1000.0 * experiment.rmse_discharge);
    // The directory is streamed rather than formatted into the fixed buffer, so a long path is not
    // cut off.
    out << line << experiment.directory << '\n';
  }
}

// Whether the model describes the data, with the codes of the warnings that decided it.
std::string describes_data_line(const FitResult& result) {
  // The codes and the gross misfit are looked at only when the model fails to describe the data;
  // the good verdict returns first.
  if (result.describes_data) {
    return "The model describes the data: every step fits to its noise (no misfit warning).";
  }
  std::string codes;
  for (const std::string& code : result.describes_data_codes) {
    codes += (codes.empty() ? "" : ", ") + code;
  }
  std::string line = "The model does NOT describe the data (" + codes +
                     "): the intervals hold only if the model were right";
  if (result.gross_misfit) line += "; a gross misfit, exit status 3";
  return line + ".";
}

// The table of the parameters: physical value, its 95 % profile-likelihood interval, the
// Gauss-Newton standard error of x and the verdict.
void print_parameters(std::ostream& out, const FitResult& result) {
  // The first parameter stands for all of them in choosing the heading; each row still checks its
  // own interval and shows "-" where it has none.
  const bool intervals = !result.parameters.empty() && result.parameters.front().interval95_x;
  if (intervals) {
    // 3.84 is the 95 % point of the chi-square distribution with one degree of freedom, one
    // parameter being held while the others are re-fitted. With 410 residuals the divisor printed
    // is 405.
    out << "95 % profile-likelihood intervals (the other parameters re-fitted; where (SS - "
           "SS_best) / s^2 <= 3.84, s^2 = SS_best / "
        << residual_count(result) - kParameters << "):\n";
  } else {
    out << "Parameters (no intervals: --no-intervals):\n";
  }
  char line[512];
  std::snprintf(line, sizeof line, "  %-4s %-6s %14s %14s %14s %12s  %s", "", "unit", "value",
                "95% lower", "95% upper", "SE of x", "verdict");
  out << line << '\n';
  for (const ParameterEstimate& p : result.parameters) {
    std::string lo = "-";
    std::string hi = "-";
    if (p.interval95_physical) {
      lo = format("%.7g", (*p.interval95_physical)[0]);
      hi = format("%.7g", (*p.interval95_physical)[1]);
    }
    std::string se = p.se_x ? format("%.4g", *p.se_x) : "unavailable";
    // A parameter on a bound shows that bound even if a standard error is present.
    if (!p.on_bound.empty()) se = "on " + p.on_bound + " bound";
    std::string verdict = p.verdict;
    if (p.reaches_bound[0] || p.reaches_bound[1]) {
      // The sides are those of x, as the text says. For a logarithmic parameter they are reversed
      // in the physical value: x = -ln p at its lower bound means p at its largest.
      verdict += std::string(" (") + (p.reaches_bound[0] ? "lower" : "") +
                 (p.reaches_bound[0] && p.reaches_bound[1] ? " and " : "") +
                 (p.reaches_bound[1] ? "upper" : "") + " in x)";
    }
    std::snprintf(line, sizeof line, "  %-4s %-6s %14.7g %14s %14s %12s  %s", p.name.c_str(),
                  p.unit.c_str(), p.physical, lo.c_str(), hi.c_str(), se.c_str(), verdict.c_str());
    out << line << '\n';
  }
  if (!result.statistics.available) {
    out << "  Gauss-Newton standard errors unavailable: " << result.statistics.unavailable_reason
        << ".\n";
  }
  out << describes_data_line(result) << '\n';
}

// What moved the answer past the best start, and the swapped-rates start.
void print_moves(std::ostream& out, const FitResult& result) {
  // This start is reported whenever it was run, whether or not it improved the answer; the line
  // after it appears only when something did reach a lower point.
  if (result.swapped_start) {
    const StartOutcome& s = *result.swapped_start;
    char line[512];
    std::snprintf(line, sizeof line,
                  "Swapped-rates start (x1 and x2 of the best start exchanged): F = %.4e, %s, "
                  "x =%s",
                  s.f, s.converged ? "converged" : "not converged", point_text(s.x).c_str());
    out << line << '\n';
  }
  if (!result.moved_by.empty()) {
    out << "The " << result.moved_by << " reached a lower point; the answer is there"
        << format(" (F = %.4e)", result.f) << '\n';
  }
}

}  // namespace

// The number of starts includes the guess, so 20 starts are announced as the guess and 19 points
// of the hypercube.
std::string banner_line(const FitOptions& options) {
  return "cellfit 0.1.0 least squares (Levenberg-Marquardt): " + std::to_string(options.starts) +
         " starts, the guess and " + std::to_string(options.starts - 1) +
         " of a Latin hypercube from seed " + std::to_string(options.seed);
}

std::string replaced_starts_line(int spread, int replaced, int failing, int tried) {
  std::string line = "Replaced " + std::to_string(replaced) + " of the " + std::to_string(spread) +
                     " spread points, at which the cycle cannot be simulated, by later points of "
                     "the same sequence";
  // The number of points tried is mentioned only if some spread points still fail; when every
  // replacement succeeded the line ends after the first clause.
  if (failing > 0) {
    line += "; " + std::to_string(failing) + " still fail after " + std::to_string(tried) +
            " points tried";
  }
  return line;
}

std::string start_line(int index, const StartOutcome& outcome) {
  // A start stopped in the basin of an earlier one names it: it counts for that minimum.
  std::string state = outcome.converged ? "converged" : "not converged";
  // The index is 0-based and negative when the start was not stopped this way, so 2 reads "in
  // basin 3". It replaces the converged state, and the column's 13 characters are just enough for
  // "not converged".
  if (outcome.stopped_in_basin_of >= 0)
    state = "in basin " + std::to_string(outcome.stopped_in_basin_of + 1);
  char line[512];
  std::snprintf(line, sizeof line, "start %3d  F = %-11.4e simulations %5ld  %-13s x =%s",
                index + 1, outcome.f, outcome.simulations, state.c_str(),
                point_text(outcome.x).c_str());
  return line;
}

void print_report(std::ostream& out, const FitResult& result, const ConsoleReportOptions& options) {
  // Laid out like the lines of start_line, so that a continued best start reads as a further entry
  // for the same start number.
  if (result.continued) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "start %3d  continued: the lowest criterion was reached short of convergence; "
                  "after %d more iterations F = %-11.4e %s",
                  result.best_start + 1, result.continued_iterations, result.f,
                  result.converged ? "converged" : "not converged");
    out << line << '\n';
  }
  // The specified final report, for the best start.
  textio::free_format_write(out, {kBlankLine24});
  // Convergence is tested first; a point outside the bounds is named only for a fit that did not
  // converge.
  if (result.converged) {
    textio::free_format_write(out, {"Optimal solution found: "});
  } else if (!result.outside_bounds.empty()) {
    const std::string line =
        "Least squares stopped without a solution: its final point is outside the bounds (" +
        result.outside_bounds + ")";
    textio::free_format_write(out, {std::string_view(line)});
  } else {
    textio::free_format_write(out, {"Least squares stopped without a solution: "});
  }
  out << result_lines(result.f, result.x, true);

  out << '\n';
  out << "Best start: " << result.best_start + 1 << (result.continued ? ", continued" : "") << " ("
      << result.stop_reason << ")\n";
  out << format("RMSE: charge %.4g mV, ", 1000.0 * result.rmse_charge)
      << format("discharge %.4g mV", 1000.0 * result.rmse_discharge);
  // The rests of the cycles as measured, where there are any.
  double rest_squares = 0.0;
  int rest_records = 0;
  for (const auto& e : result.experiments) {
    // Mean squares are weighted by their record counts before the root is taken: 10 records at 1
    // mV and 30 at 3 mV give sqrt(280 / 40) = 2.646 mV, not the plain average of 2 mV.
    rest_squares += e.rmse_rests * e.rmse_rests * e.rest_records;
    rest_records += e.rest_records;
  }
  // Skipping fits without rest records also keeps the division below from having a zero divisor.
  if (rest_records > 0) {
    out << format(", rests %.4g mV", 1000.0 * std::sqrt(rest_squares / rest_records)) << " ("
        << rest_records << " records)";
  }
  out << '\n';
  print_moves(out, result);
  out << '\n';
  out << "Distinct minima of the converged starts:\n";
  for (std::size_t m = 0; m < result.minima.size(); ++m) {
    char line[512];
    std::snprintf(line, sizeof line, "  %2zu  F = %-11.4e starts %3d  x =%s", m + 1,
                  result.minima[m].f, result.minima[m].starts,
                  point_text(result.minima[m].x).c_str());
    out << line << bounds_text(result.minima[m]) << '\n';
  }
  if (result.minima.empty()) out << "  none\n";
  // The first and last entries are printed as the range of F, which relies on the list being
  // ordered by F. Two points reached by 3 starts and 1 start read "4 starts stopped on bounds at 2
  // points".
  if (!result.bound_ends.empty()) {
    int count = 0;
    for (const Minimum& m : result.bound_ends) count += m.starts;
    out << "  and " << count << (count == 1 ? " start" : " starts") << " stopped on bounds at "
        << result.bound_ends.size() << (result.bound_ends.size() == 1 ? " point" : " points")
        << " that the data reject (F " << format("%.4g", result.bound_ends.front().f)
        << (result.bound_ends.size() > 1 ? format(" to %.4g", result.bound_ends.back().f) : "")
        << "; \"bound_ends\" in the report)\n";
  }
  out << '\n';
  print_assessment(out, result, options);
}

// The part of the report that judges the fit, callable without the rest of print_report. It ends
// without a blank line, and each optional section writes its own separator first, so leaving one
// out leaves no gap.
void print_assessment(std::ostream& out, const FitResult& result,
                      const ConsoleReportOptions& options) {
  print_statistics(out, result);
  out << '\n';
  print_parameters(out, result);
  out << '\n';
  out << "Weak directions:\n";
  for (const std::string& line : result.weak_directions) out << "  " << line << '\n';

  if (options.experiment_table) {
    out << '\n';
    print_experiments(out, result);
  }
  out << '\n';
  print_diagnostics(out, result);
  for (const Warning& warning : result.warnings) {
    if (options.input_warnings || !is_input_warning(warning)) out << warning.message << '\n';
  }
  if (result.design) {
    out << '\n';
    print_design(out, result, *result.design);
  }
}

// The text carries no sign of whether the fit converged; a caller that needs to tell has to look
// at the result itself.
std::string result_file_text(const FitResult& result) {
  return result_lines(result.f, result.x, false);
}

}  // namespace cellfit
