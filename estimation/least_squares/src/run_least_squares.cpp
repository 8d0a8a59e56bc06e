/*
 * Carries out a complete multi-start least-squares fit, from reading the problem to writing the
 * two output files. The entry point hands a callback to the working-directory wrapper, which
 * supplies a lock warning; the callback then reads the problem, draws the starts, solves them and
 * picks the best. The best point is simulated once more to get its residuals, RMSE and
 * Gauss-Newton statistics, and the console report, the warnings and the JSON report are all built
 * from that one analysis. Vectors indexed by start or by experiment run in parallel throughout, so
 * their order must not change between the steps.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cellfit/estimation/run_environment.hpp"
#include "cellfit/least_squares.hpp"
#include "cellfit/least_squares/design.hpp"
#include "cellfit/least_squares/json_writer.hpp"
#include "cellfit/least_squares/multistart.hpp"
#include "cellfit/least_squares/output_files.hpp"
#include "cellfit/least_squares/weak_directions.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::least_squares {
namespace {

constexpr const char* kResultFile = "Estimated parameters.csv";
constexpr const char* kReportFile = "Estimation report.json";
// A separator line holds 24 spaces rather than being empty; anything that compares the console
// text byte for byte depends on that.
constexpr std::string_view kBlankLine24 = "                        ";

// Five physical values from the optimizer variables: three are negative logarithms.
std::array<double, kParameterCount> physical(const Point& x) {
  // The order here is the order in which result_lines labels the values and the report names them
  // (k_a, k_c, E0, D, R). The exponentials keep the rate constants and the diffusion coefficient
  // positive whatever the optimizer tries: x[0] = 10 gives exp(-10) = 4.54e-5.
  return {std::exp(-x[0]), std::exp(-x[1]), x[2], std::exp(-x[3]), x[4]};
}

void say(const std::string& line) {
  textio::console() << line << '\n';
}

// Lines of the specified output go through the free-format writer, while say() writes its text
// unchanged; swapping the two would change the layout of the specified lines.
void print(std::initializer_list<textio::WriteItem> items) {
  textio::free_format_write(textio::console(), items);
}

// The layout must contain exactly one conversion, for a double. Text beyond 63 characters is cut
// off, so the words around the number have to stay short.
std::string format(const char* layout, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, layout, value);
  return buffer;
}

// Each value brings its own leading space, which is why the callers write "x =%s" without one.
std::string point_text(const Point& x) {
  std::string text;
  for (double v : x) text += format(" %.10g", v);
  return text;
}

// The criterion and the seven labelled lines of the specified result, as free-format text.
std::string result_lines(double f, const Point& x, bool with_blank_lines) {
  const auto p = physical(x);
  std::string out;
  // Appends to `out` by reference. The span only borrows the items, which live until the end of
  // the call, so it must not be stored.
  const auto line = [&out](std::initializer_list<textio::WriteItem> items) {
    textio::append_free_format(out,
                               std::span<const textio::WriteItem>(items.begin(), items.size()));
  };
  // The blank lines are the only difference between the console text and the result file; the
  // labels and numbers come from the same calls in both cases.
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

// Residual vector for the Gauss-Newton statistics: NaN everywhere when the cycle fails.
void statistics_residuals(void* context, const double* x, double* r) {
  // The context is the ResidualModel that analyse() passes along with this callback, so the
  // simulations made for the statistics count in that same model.
  auto& model = *static_cast<ResidualModel*>(context);
  if (!model.residuals(x, r)) {
    // The callback returns nothing, so NaN is the only sign of a failed cycle. The whole vector is
    // overwritten because a failed call may have left some finite entries behind.
    for (int i = 0; i < model.residual_count(); ++i) r[i] = std::nan("");
  }
}

JsonValue::Array numbers(const double* values, int count) {
  JsonValue::Array out;
  for (int i = 0; i < count; ++i) out.emplace_back(values[i]);
  return out;
}

// What is known about the best point: residuals in the problem's order, the RMSE of charge and
// discharge in volts, the fit statistics, and the number of simulations this analysis took.
struct BestPoint {
  std::vector<double> residuals;
  double rmse_charge = 0.0;
  double rmse_discharge = 0.0;
  estimation::FitStatistics statistics;
  long simulations = 0;
};

BestPoint analyse(const Problem& problem, const Point& x) {
  BestPoint best;
  ResidualModel model(problem);
  // Starting from NaN keeps an entry that was never written from reading as a zero residual, which
  // would look like a perfect fit.
  best.residuals.assign(static_cast<std::size_t>(model.residual_count()), std::nan(""));
  if (model.residuals(x.data(), best.residuals.data())) {
    double charge = 0.0;
    double discharge = 0.0;
    int records = 0;
    const double* r = best.residuals.data();
    for (const auto& e : problem.experiments) {
      // Each experiment's block holds ndata charge residuals, then ndata discharge residuals, and
      // possibly more after them. With ndata = 196, charge is r[0..195] and discharge r[196..391].
      for (int i = 0; i < e.ndata; ++i) {
        charge += r[i] * r[i];
        discharge += r[e.ndata + i] * r[e.ndata + i];
      }
      records += e.ndata;
      // Advances by the full residual count, not by 2 * ndata, since the rest records of a
      // protocol follow the discharge and would otherwise be taken for the next experiment's
      // charge.
      r += estimation::residual_count(e);
    }
    // The RMSE is pooled over the records of all experiments, so longer ones weigh more: 100
    // records at 1 mV and 300 at 3 mV give sqrt(2800 / 400) = 2.65 mV, not 2 mV.
    best.rmse_charge = std::sqrt(charge / records);
    best.rmse_discharge = std::sqrt(discharge / records);
  }
  // The steps cellfit-report takes: a thousandth of each bound interval.
  double step[kParameterCount];
  for (int j = 0; j < kParameterCount; ++j) {
    const double width = problem.upper[j] - problem.lower[j];
    // An interval from 2 to 7 gives a step of 0.005. A parameter whose bounds coincide would get a
    // step of zero, so it takes 1e-4 instead.
    step[j] = width > 0.0 ? 1e-3 * width : 1e-4;
  }
  best.statistics = estimation::fit_statistics(x.data(), step, model.residual_count(),
                                               statistics_residuals, &model);
  // Read only after fit_statistics, which runs further simulations through the same model; reading
  // it earlier would leave them out of the total.
  best.simulations = model.simulations();
  return best;
}

void print_statistics(const Point& x, const estimation::FitStatistics& s, int residuals) {
  static const char* const kNames[kParameterCount] = {
      "x1 = -ln k_anode", "x2 = -ln k_cathode", "x3 = E0 / V", "x4 = -ln D_H+", "x5 = R / ohm"};
  char line[256];
  std::snprintf(line, sizeof line,
                "Gauss-Newton statistics at the best point (%d of %d residuals used; residual "
                "variance %.4g V^2)",
                s.rows_used, residuals, s.residual_variance);
  say(line);
  // With a singular system only the heading line is printed, and the tables of standard errors and
  // correlations are left out.
  if (s.singular) return;
  std::snprintf(line, sizeof line, "  %-20s %16s %12s %12s", "variable", "value", "std. error",
                "rel. error");
  say(line);
  for (int j = 0; j < kParameterCount; ++j) {
    const auto at = static_cast<std::size_t>(j);
    // For the logarithmic variables the standard error of x is the relative error of the
    // physical value (to first order).
    const bool logarithmic = (j == 0 || j == 1 || j == 3);
    // A standard error of 0.02 in x1 is printed as 2 %, because exp(0.02) = 1.0202. For x3 and x5
    // the error is divided by the value's magnitude.
    const double relative =
        logarithmic ? s.standard_error[j] : s.standard_error[j] / std::fabs(x[at]);
    std::snprintf(line, sizeof line, "  %-20s %16.10g %12.4g %11.3g%%", kNames[j], x[at],
                  s.standard_error[j], 100.0 * relative);
    say(line);
  }
  say("  correlation     x1      x2      x3      x4      x5");
  for (int a = 0; a < kParameterCount; ++a) {
    std::string text = "  x" + std::to_string(a + 1) + "         ";
    for (int b = 0; b < kParameterCount; ++b) text += format(" %7.3f", s.correlation[a][b]);
    say(text);
  }
}

int run(const RunOptions& options, const std::string& lock_warning) {
  const auto wall_start = std::chrono::steady_clock::now();
  // Processor time is taken next to the wall clock because the starts may run on several threads;
  // the two figures in the report can then differ widely.
  const std::clock_t cpu_start = std::clock();
  std::vector<std::string> notices;
  // Added before the inputs are read so that the lock warning heads the notices.
  if (!lock_warning.empty()) notices.push_back(lock_warning);
  const Problem problem = read_problem(notices, options.experiments);
  // The notices of the inputs, one line each, as the specified run prints them.
  for (const std::string& line : notices) print({std::string_view(line)});
  check_guess(problem);
  // Point 0 is the guess itself and the others are drawn from the seed, so the same problem, count
  // and seed give the same starts. The count must be at least 1, as start_points subtracts one
  // from it; with exactly 1 only the guess is run.
  const std::vector<Point> starts = start_points(problem, options.starts, options.seed);
  const SolverOptions solver;

  say("cellfit 0.1.0 least squares (Levenberg-Marquardt): " + std::to_string(options.starts) +
      " starts, the guess and " + std::to_string(options.starts - 1) +
      " of a Latin hypercube from seed " + std::to_string(options.seed));
  // Called by run_starts with a zero-based index; the console and the report number the starts
  // from 1.
  const auto report_start = [&](int index, const StartResult& r) {
    char line[512];
    std::snprintf(line, sizeof line, "start %3d  F = %-11.4e simulations %5ld  %-13s x =%s",
                  index + 1, r.f, r.simulations, r.converged ? "converged" : "not converged",
                  point_text(r.x).c_str());
    say(line);
  };
  // results[i] is taken to belong to starts[i]: the report pairs x0 with x by that index.
  const std::vector<StartResult> results =
      run_starts(problem, starts, options.jobs, solver, report_start);

  const int best_index = best_start(results);
  const StartResult& best = results[static_cast<std::size_t>(best_index)];
  const std::vector<Minimum> minima = distinct_minima(problem, results);
  const BestPoint analysis = analyse(problem, best.x);
  // A start converges only at a point whose cycle was simulated; the penalty criterion is
  // checked once more here, so that it can never read as a solution.
  const bool solved = best.converged && best.f < estimation::kPenaltyCriterion;
  // The total covers the analysis of the best point as well as every start.
  long simulations = analysis.simulations;
  for (const auto& r : results) simulations += r.simulations;

  // The specified final report, for the best start.
  print({kBlankLine24});
  if (solved) {
    print({"Optimal solution found: "});
  } else {
    print({"Least squares stopped without a solution: "});
  }
  textio::console() << result_lines(best.f, best.x, true);

  say("");
  say("Best start: " + std::to_string(best_index + 1) + " (" + best.stop_reason + ")");
  say(format("RMSE: charge %.4g mV, ", 1000.0 * analysis.rmse_charge) +
      format("discharge %.4g mV", 1000.0 * analysis.rmse_discharge));
  say("");
  say("Distinct minima of the converged starts:");
  for (std::size_t m = 0; m < minima.size(); ++m) {
    char line[512];
    std::snprintf(line, sizeof line, "  %2zu  F = %-11.4e starts %3d  x =%s", m + 1, minima[m].f,
                  minima[m].starts, point_text(minima[m].x).c_str());
    say(line);
  }
  if (minima.empty()) say("  none");
  say("");
  print_statistics(best.x, analysis.statistics, problem.residual_count());
  say("");
  say("Weak directions:");
  for (const std::string& line : weak_directions(analysis.statistics)) say("  " + line);

  // fits and rmse get one entry per experiment, in the problem's order, so the index e is valid
  // for all three.
  std::vector<ExperimentFit> fits;
  std::vector<double> rmse;
  for (std::size_t e = 0; e < problem.experiments.size(); ++e) {
    fits.push_back(experiment_fit(problem, static_cast<int>(e), analysis.residuals.data()));
    rmse.push_back(fits.back().rmse);
  }
  const std::vector<int> far = far_above_others(rmse);
  std::vector<std::string> warnings;
  for (const int e : far) {
    // The warnings are built for every run and always reach the report, but the console shows them
    // only when experiments were named in the options.
    warnings.push_back(
        "Warning: experiment " + std::to_string(e + 1) + " (" +
        problem.experiments[static_cast<std::size_t>(e)].directory +
        format(") fits far worse than the others: RMSE %.4g mV",
               1000.0 * rmse[static_cast<std::size_t>(e)]) +
        format(", the median of the others %.4g mV", 1000.0 * median_of_others(rmse, e)) +
        "; a bad file, another cell or another temperature?");
  }
  if (!options.experiments.empty()) {
    say("");
    say("Experiments (" + std::to_string(problem.experiments.size()) +
        ", one parameter vector; the criterion is the total sum of squares over " +
        std::to_string(problem.residual_count()) + " - 5):");
    say("   #  current / A  records  RMSE charge / mV  RMSE discharge / mV  directory");
    for (std::size_t e = 0; e < problem.experiments.size(); ++e) {
      const auto& experiment = problem.experiments[e];
      char line[128];
      std::snprintf(line, sizeof line, "  %2zu  %11.6g  %7d  %16.4g  %19.4g  ", e + 1,
                    experiment.conditions.current, experiment.ndata, 1000.0 * fits[e].rmse_charge,
                    1000.0 * fits[e].rmse_discharge);
      // The directory is appended outside the fixed buffer, so a long path is not cut off.
      say(line + experiment.directory);
    }
    for (const std::string& line : warnings) say(line);
  }
  // Stays default-constructed unless a design was requested; the report must test the same option
  // before it reads this.
  Design design;
  if (!options.design.empty()) {
    design = design_experiments(problem, best.x, options.design);
    say("");
    for (const std::string& line : design_lines(problem, design)) say(line);
  }

  // Both files are made as text first and then written, the result file before the report.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu_seconds =
      static_cast<double>(std::clock() - cpu_start) / static_cast<double>(CLOCKS_PER_SEC);

  const auto p = physical(best.x);
  JsonValue::Array correlation;
  for (const auto& row : analysis.statistics.correlation) {
    correlation.emplace_back(numbers(row, kParameterCount));
  }
  JsonValue::Array minima_json;
  for (const auto& m : minima) {
    minima_json.emplace_back(JsonValue::Object{
        {"x", numbers(m.x.data(), kParameterCount)}, {"F", m.f}, {"starts", m.starts}});
  }
  JsonValue::Array runs_json;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const StartResult& r = results[i];
    runs_json.emplace_back(JsonValue::Object{{"start", static_cast<int>(i + 1)},
                                             {"x0", numbers(starts[i].data(), kParameterCount)},
                                             {"x", numbers(r.x.data(), kParameterCount)},
                                             {"F", r.f},
                                             {"simulations", r.simulations},
                                             {"iterations", r.iterations},
                                             {"converged", r.converged}});
  }
  JsonValue::Array experiments_json;
  for (std::size_t e = 0; e < problem.experiments.size(); ++e) {
    const ExperimentFit& fit = fits[e];
    const auto& experiment = problem.experiments[e];
    // `far` holds zero-based experiment indices, so e is compared as it is, without the + 1 used
    // in the texts.
    const bool far_above = std::find(far.begin(), far.end(), static_cast<int>(e)) != far.end();
    experiments_json.emplace_back(
        JsonValue::Object{{"directory", experiment.directory},
                          {"current", experiment.conditions.current},
                          {"records", experiment.ndata},
                          {"rmse_charge_mV", 1000.0 * fit.rmse_charge},
                          {"rmse_discharge_mV", 1000.0 * fit.rmse_discharge},
                          {"far_above_others", far_above}});
  }
  JsonValue::Array warnings_json;
  for (const std::string& line : warnings) warnings_json.emplace_back(line);
  // The "converged" member holds `solved`, which also demands a criterion below the penalty,
  // whereas each entry of "runs" holds the plain flag of its start.
  JsonValue report = JsonValue::Object{
      {"method", "levenberg-marquardt"},
      {"seed", options.seed},
      {"starts", options.starts},
      {"simulations", simulations},
      {"seconds", seconds},
      {"cpu_seconds", cpu_seconds},
      {"best",
       JsonValue::Object{
           {"start", best_index + 1},
           {"x", numbers(best.x.data(), kParameterCount)},
           {"physical",
            JsonValue::Object{
                {"k_a", p[0]}, {"k_c", p[1]}, {"E0", p[2]}, {"D", p[3]}, {"R", p[4]}}},
           {"F", best.f},
           {"rmse_charge_mV", 1000.0 * analysis.rmse_charge},
           {"rmse_discharge_mV", 1000.0 * analysis.rmse_discharge},
           {"standard_error", numbers(analysis.statistics.standard_error, kParameterCount)},
           {"correlation", correlation},
           {"converged", solved}}},
      {"minima", minima_json},
      {"experiments", experiments_json},
      {"warnings", warnings_json}};
  // Members are appended in order, so the optional design comes after the warnings and the list of
  // runs stays last. std::get would throw if the report held anything but an object.
  auto& members = std::get<JsonValue::Object>(report.value);
  if (!options.design.empty()) members.emplace_back("design", design_json(problem, design));
  members.emplace_back("runs", runs_json);

  write_output_file(kResultFile, result_lines(best.f, best.x, false));
  write_output_file(kReportFile, to_json_text(report));
  say("");
  say("Wrote \"" + std::string(kResultFile) + "\" and \"" + kReportFile + "\" (" +
      std::to_string(simulations) + " simulations, " + format("%.3g s", seconds) + ")");
  // A run without a solution still writes both files; only the return value of 2 and the converged
  // flag tell a caller so.
  return solved ? 0 : 2;
}

}  // namespace

int run_least_squares(const RunOptions& options) {
  return estimation::run_in_working_directory(
      [&](const std::string& lock_warning) { return run(options, lock_warning); });
}

}  // namespace cellfit::least_squares
