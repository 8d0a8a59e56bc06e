/*
 * Fits a series of measured cycles one after another and reports the estimates on the console and
 * as CSV text. A command-line run turns the inputs of each directory into one experiment and one
 * set of options, passes both lists to fit_series, then prints a table, writes the file and
 * derives the exit status. The estimate of the last cycle fitted becomes an extra start for the
 * next, so the cycles run in sequence and their order can change the results. A cycle without a
 * fit has an empty result and a failure text, which the output code tests before reading any
 * estimate.
 */
#include "cellfit/series.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cellfit/least_squares/problem.hpp"
#include "cellfit/safety.hpp"
#include "cellfit/textio.hpp"
#include "experiments.hpp"
#include "run_options.hpp"

namespace cellfit {
namespace {

// Indexed like FitResult::parameters: the CSV header takes its names from here while the rows go
// by index, so the two orders must agree. The console table spells out its own heading in run.
constexpr const char* kNames[kParameters] = {"k_a", "k_c", "E0", "D", "R"};

void say(const std::string& line) {
  textio::console() << line << '\n';
}

// NaN and the infinities become an empty string, so the CSV shows an empty field instead of a word
// in a numeric column.
std::string number(double value) {
  if (!std::isfinite(value)) return "";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.10g", value);
  return buffer;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside it: a"b,c becomes "a""b,c". Unquoted, a comma in a directory name would shift the columns
// after it.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The missing result is tested first, since the later tests dereference it. A fit that did not
// converge is reported as such even if it also has a gross misfit.
const char* status_of(const SeriesCycle& cycle) {
  if (!cycle.result) return "no fit";
  if (!cycle.result->converged) return "not converged";
  return cycle.result->gross_misfit ? "gross misfit" : "converged";
}

std::string cycle_line(int index, const SeriesCycle& cycle) {
  char line[512];
  if (!cycle.result) {
    std::snprintf(line, sizeof line, "cycle %3d  %-13s %s: %s", index + 1, status_of(cycle),
                  cycle.directory.c_str(), cycle.failure.c_str());
    return line;
  }
  const FitResult& r = *cycle.result;
  std::snprintf(line, sizeof line,
                "cycle %3d  %-13s F = %-11.4e RMSE %.4g / %.4g mV  simulations %6ld  %s", index + 1,
                status_of(cycle), r.f, 1000.0 * r.rmse_charge, 1000.0 * r.rmse_discharge,
                r.simulations, cycle.directory.c_str());
  return line;
}

// Returns 2 if any cycle has no fit or did not converge, otherwise 3 if any has a gross misfit,
// otherwise 0. The file is written in all three cases.
int run(const LeastSquaresRun& arguments, const std::string& lock_warning) {
  const auto wall_start = std::chrono::steady_clock::now();
  std::vector<std::string> notices;
  if (!lock_warning.empty()) notices.push_back(lock_warning);
  // The inputs of every cycle checked before the first fit, as a joint run checks them.
  const std::vector<least_squares::Problem> problems =
      least_squares::read_series(notices, arguments.series);
  for (const std::string& line : notices) {
    textio::free_format_write(textio::console(), {std::string_view(line)});
  }
  std::vector<Experiment> experiments;
  std::vector<FitOptions> options;
  for (const least_squares::Problem& problem : problems) {
    // Only the first experiment of each problem is fitted, and front() needs there to be one. Both
    // lists grow together, which keeps options[i] matched to experiments[i].
    experiments.push_back(detail::to_experiment(problem.experiments.front()));
    options.push_back(detail::fit_options(problem, arguments));
  }
  say("cellfit 0.1.0 least-squares series: " + std::to_string(experiments.size()) +
      (experiments.size() == 1 ? " cycle, fitted" : " cycles, each fitted") +
      " on its own with the bounds, guess and tolerances of its directory, " +
      std::to_string(arguments.starts) + " starts (the guess and a Latin hypercube from seed " +
      std::to_string(arguments.seed) + "), each after the first also from the estimate before");
  const std::vector<SeriesCycle> cycles =
      fit_series(experiments, options,
                 [](int index, const SeriesCycle& cycle) { say(cycle_line(index, cycle)); });

  say("");
  // k and D in the model's units, which its constants fix without naming them.
  say("   #  k_a           k_c           E0 / V        D             R / ohm       status");
  bool all_converged = true;
  bool gross_misfit = false;
  long simulations = 0;
  for (std::size_t c = 0; c < cycles.size(); ++c) {
    const SeriesCycle& cycle = cycles[c];
    all_converged = all_converged && cycle.result && cycle.result->converged;
    gross_misfit = gross_misfit || (cycle.result && cycle.result->gross_misfit);
    std::string line = "  " + std::to_string(c + 1);
    line.resize(5, ' ');
    for (int j = 0; j < kParameters && cycle.result; ++j) {
      char value[32];
      std::snprintf(value, sizeof value, "  %-12.6g",
                    cycle.result->parameters[static_cast<std::size_t>(j)].physical);
      line += value;
    }
    // Each estimate takes two blanks and a field of 12, so five of them fill 70 columns; the same
    // number of blanks keeps the status aligned for a cycle without a fit.
    if (!cycle.result) line += std::string(5 * 14, ' ');
    say(line + "  " + status_of(cycle));
    if (cycle.result) simulations += cycle.result->simulations;
  }

  const safety::WriteWarnings warnings =
      safety::write_file_atomically(kSeriesFile, series_csv_text(cycles));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  char timing[64];
  std::snprintf(timing, sizeof timing, "%.3g s", seconds);
  say("  (k_a, k_c and D in model units)");
  say("");
  say("Wrote \"" + std::string(kSeriesFile) + "\" (" + std::to_string(simulations) +
      " simulations, " + timing + ")");
  for (const std::string& warning : warnings) say("Warning: " + warning);
  if (!all_converged) return 2;
  return gross_misfit ? 3 : 0;
}

}  // namespace

std::vector<SeriesCycle> fit_series(
    const std::vector<Experiment>& experiments, const FitOptions& options,
    const std::function<void(int index, const SeriesCycle& cycle)>& finished) {
  return fit_series(experiments, std::vector<FitOptions>(experiments.size(), options), finished);
}

std::vector<SeriesCycle> fit_series(
    const std::vector<Experiment>& experiments, const std::vector<FitOptions>& options,
    const std::function<void(int index, const SeriesCycle& cycle)>& finished) {
  if (options.size() != experiments.size()) {
    throw std::invalid_argument("fit_series: " + std::to_string(options.size()) +
                                " sets of options for " + std::to_string(experiments.size()) +
                                " cycles");
  }
  std::vector<SeriesCycle> cycles;
  std::optional<Vector5> previous;
  for (std::size_t e = 0; e < experiments.size(); ++e) {
    SeriesCycle cycle;
    cycle.directory = experiments[e].directory;
    FitOptions cycle_options = options[e];
    cycle_options.started = {};
    cycle_options.start_finished = {};
    // The cycle's own options are a copy, so the added start does not pile up from cycle to cycle.
    // The first cycle has no estimate before it and gets none.
    if (previous) cycle_options.extra_starts.push_back(*previous);
    try {
      cycle.result = fit({experiments[e]}, cycle_options);
      // Reached only when fit returns: after a failed cycle the older estimate stays, so if cycle
      // 2 fails, cycle 3 starts from cycle 1. Convergence is not required.
      previous = cycle.result->x;
    } catch (const std::invalid_argument& error) {
      // Its cycle fails at the guess: the series goes on without it.
      cycle.failure = error.what();
    }
    // Must come before the move below, which may leave the cycle's strings and result emptied. An
    // empty callback is allowed.
    if (finished) finished(static_cast<int>(e), cycle);
    cycles.push_back(std::move(cycle));
  }
  return cycles;
}

// Each row has the 21 fields of the header: number and directory, three for each of five
// parameters, two RMSE values, status and failure. Every branch that lacks a value must still
// write its commas.
std::string series_csv_text(const std::vector<SeriesCycle>& cycles) {
  std::string text = "cycle,directory";
  for (const char* name : kNames) {
    text += std::string(",") + name + "," + name + "_low," + name + "_high";
  }
  text += ",rmse_charge_mV,rmse_discharge_mV,status,failure\n";
  for (std::size_t c = 0; c < cycles.size(); ++c) {
    const SeriesCycle& cycle = cycles[c];
    text += std::to_string(c + 1) + "," + csv_field(cycle.directory);
    for (int j = 0; j < kParameters; ++j) {
      if (!cycle.result) {
        text += ",,,";
        continue;
      }
      const ParameterEstimate& p = cycle.result->parameters[static_cast<std::size_t>(j)];
      text += "," + number(p.physical);
      if (p.interval95_physical) {
        text +=
            "," + number((*p.interval95_physical)[0]) + "," + number((*p.interval95_physical)[1]);
      } else {
        text += ",,";
      }
    }
    if (cycle.result) {
      text += "," + number(1000.0 * cycle.result->rmse_charge) + "," +
              number(1000.0 * cycle.result->rmse_discharge);
    } else {
      text += ",,";
    }
    text += std::string(",") + status_of(cycle) + "," + csv_field(cycle.failure) + "\n";
  }
  return text;
}

int run_series(const LeastSquaresRun& options) {
  return estimation::run_in_working_directory(
      [&](const std::string& lock_warning) { return run(options, lock_warning); });
}

}  // namespace cellfit
