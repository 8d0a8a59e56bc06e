/*
 * Turns a finished fit into console statistics, a table of measured against simulated cycles and
 * gnuplot figures. fit_view picks the result to show, simulates each experiment at its estimate
 * and refuses a failed cycle before it prints or writes anything. One loop over the experiments
 * then appends the table's rows, prints the step figures and collects the panels for the plots.
 * The column layout ties several places together: the header constants, rows_of, the number of the
 * padding column and the rests' column numbers must change in step. Texts and images gather in one
 * list in memory, which is written as a set near the end.
 */
#include "fit_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cellfit/fit.hpp"
#include "cellfit/report.hpp"
#include "cellfit/run_least_squares.hpp"
#include "cellfit/safety.hpp"
#include "cellfit/simulate.hpp"
#include "figures.hpp"
#include "fit_plot.hpp"
#include "input_files.hpp"
#include "profiles_plot.hpp"

namespace cellfit::report {
namespace {

// 65,536 bytes, ample for the few labelled lines that parse_estimated_parameters reads;
// read_input_file throws on a larger file instead of cutting it.
constexpr std::size_t kMaxResultFile = std::size_t{1} << 16;
// A report holds every start; 100,000 starts take some 50 MB.
constexpr std::size_t kMaxReportFile = std::size_t{1} << 28;
// States lie in one flat array, kState values per output, so the last component of output i is at
// i * kState + kState - 1: for i = 2 that is index 20.
constexpr int kState = 7;  // y1..y7 of each output; y7 is the voltage, or the hold's current

// `layout` must hold exactly one conversion for a double. snprintf would cut the text at 63
// characters, which the layouts used here, with at most 15 significant digits in %g form, do not
// reach. A NaN comes out as text, not as an empty cell.
std::string number(double value, const char* layout) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, layout, value);
  return buffer;
}

// The result to show and where it comes from.
struct Shown {
  FitResult result;
  std::string source;  // the console line that says where the statistics come from
};

// The report when it belongs to the result file (it holds that file's text and as many
// experiments as were given); otherwise the least-squares assessment at the result file's
// estimate, computed now.
Shown result_to_show(const RunInputs& inputs, const std::string& result_text) {
  std::string why_not;
  if (const std::optional<std::string> report = read_input_file(kReportFile, kMaxReportFile)) {
    try {
      FitResult read = read_json_report(*report);
      // Belonging is decided by content: the report's fit is rendered again as result file text
      // and must equal the given text character for character. The equal number of experiments is
      // what lets fit_view index result.experiments by the position in inputs.experiments.
      if (result_file_text(read) == result_text &&
          read.experiments.size() == inputs.experiments.size()) {
        // The line quotes read.finished_at, so it is finished before `read` is moved into the
        // returned value.
        std::string source = "\"" + std::string(kReportFile) +
                             "\" belongs to this result: the least-squares run of " +
                             read.finished_at + "; its statistics are shown";
        return {std::move(read), std::move(source)};
      }
      why_not = "Warning: \"" + std::string(kReportFile) + "\" is from the least-squares run of " +
                read.finished_at + ", which wrote another \"" + kResultFile +
                "\" (plain cellfit writes the result file alone): it describes another fit; ";
    } catch (const std::invalid_argument& error) {
      // An unreadable report does not end the run: the reason becomes the start of the console
      // line and the assessment below takes over. Exceptions other than std::invalid_argument pass
      // through.
      why_not =
          "Warning: \"" + std::string(kReportFile) + "\" cannot be read (" + error.what() + "); ";
    }
  } else {
    why_not = "No \"" + std::string(kReportFile) + "\" (plain cellfit writes none): ";
  }
  // Reached with why_not set in each case: no report, a report of another fit, or one that cannot
  // be parsed. A result file that does not parse throws here, as there is no other source for the
  // estimate.
  const Estimate estimate = parse_estimated_parameters(result_text);
  FitOptions options = inputs.options;
  options.jobs = 0;
  FitResult assessed = assess(inputs.experiments, estimate.x, options);
  return {std::move(assessed),
          why_not +
              "the statistics, intervals and diagnostics below are computed now at the "
              "estimate of \"" +
              kResultFile + "\", once, by the least-squares assessment of cellfit --least-squares"};
}

// The steps of a cycle by their names in the result's diagnostics.
const StepDiagnostics* step_named(const ExperimentFit& fit, const std::string& name) {
  // Takes the first step of that name. The pointer goes into fit.steps, so it is valid only while
  // `fit` lives unchanged; a name that is not there gives nullptr, which callers must test.
  for (const StepDiagnostics& d : fit.steps) {
    if (d.step == name) return &d;
  }
  return nullptr;
}

// A step without diagnostics gives NaN for both values, so that it cannot be mistaken for a
// perfect fit with an RMSE of 0.
StepFit step_fit(const ExperimentFit& fit, const std::string& name) {
  const StepDiagnostics* d = step_named(fit, name);
  return d ? StepFit{d->rmse, d->noise} : StepFit{std::nan(""), std::nan("")};
}

// Refuses a cycle that failed at the estimate, naming the step: its records would be NaN.
void check_simulated(const Simulation& s, const Experiment& experiment, int experiments) {
  static const char* const kSteps[] = {"charge", "hold", "discharge", "rest before_discharge"};
  // Step numbers count from 1, with 0 for no failure, hence the failed - 1 in the lookups below: 2
  // is steps[1], the hold.
  int failed = s.failed_step;
  int code = 0;
  const SimulatedStep* steps[] = {&s.charge, &s.hold, &s.discharge, &s.rest_before_discharge};
  // Without a protocol the three steps are also checked one by one, since a negative idid or an
  // empty output counts as a failure even when failed_step is 0. The loop stops at the first such
  // step, so the message names the earliest one. With a protocol failed_step alone decides.
  if (failed == 0 && !experiment.protocol) {
    for (int k = 0; k < 3 && failed == 0; ++k) {
      if (steps[k]->idid < 0 || steps[k]->times.empty()) failed = k + 1;
    }
  }
  if (failed == 0) return;
  code = steps[failed - 1]->idid;
  const std::string which = experiments > 1 ? " of experiment " + experiment.directory : "";
  // The code tells the two failures apart: a negative one is reported as the integrator's, any
  // other means that the step has no output. The directory is named only when there are several
  // experiments to choose from.
  throw std::invalid_argument(
      "the cycle" + which + " cannot be simulated at the estimate of \"" + kResultFile +
      "\": step " + std::to_string(failed) + " (" + kSteps[failed - 1] + ") " +
      (code < 0 ? "failed with integrator code " + std::to_string(code) : "stored no output") +
      ". Is the estimate one of a fit of these data?");
}

// A protocol's rests as Fit.csv holds them: the records the fit compares, measured and
// simulated.
struct RestColumns {
  std::vector<double> t;
  std::vector<double> measured;
  std::vector<double> simulated;
};

// Gives either no element (no protocol) or exactly two, the rest before the discharge first.
// rows_of and the column header rely on that order.
std::vector<RestColumns> rest_columns(const Experiment& experiment, const Simulation& s) {
  if (!experiment.protocol) return {};
  std::vector<RestColumns> rests(2);
  const Rest* measured[2] = {&experiment.protocol->before_discharge,
                             &experiment.protocol->after_discharge};
  const SimulatedRecords* simulated[2] = {&s.rest_before_discharge_records,
                                          &s.rest_after_discharge_records};
  for (std::size_t k = 0; k < 2; ++k) {
    // Only records present on both sides are kept: with 50 simulated times and 60 measured
    // voltages the rest gets 50 rows. The three columns therefore have equal length, and the size
    // of `t` can stand for them all.
    const std::size_t n = std::min(simulated[k]->times.size(), measured[k]->voltages.size());
    for (std::size_t i = 0; i < n; ++i) {
      rests[k].t.push_back(simulated[k]->times[i]);
      rests[k].measured.push_back(measured[k]->voltages[i]);
      rests[k].simulated.push_back(simulated[k]->voltages[i]);
    }
  }
  return rests;
}

// Nine columns, in the order in which rows_of writes its cells. fit_view counts on the nine when
// it works out `padded` and the first column of a rest.
constexpr const char* kColumns =
    "record,t_charge_s,V_charge_measured,V_charge_simulated,t_discharge_s,V_discharge_measured,"
    "V_discharge_simulated,t_hold_s,I_hold_A";
// Six columns, three for each rest, present in the header as soon as one experiment of the set has
// a protocol.
constexpr const char* kRestColumns =
    ",t_rest_before_discharge_s,V_rest_before_discharge_measured,"
    "V_rest_before_discharge_simulated,t_rest_after_discharge_s,V_rest_after_discharge_measured,"
    "V_rest_after_discharge_simulated";
// 1 for a record beyond its step's end, which the fit compares with the step's last voltage.
constexpr const char* kPaddingColumns = ",charge_beyond_end,discharge_beyond_end";

// The rows of one experiment: a record's measured and simulated voltages (the value the fit
// compares, a step's last voltage beyond its end), the hold's current, the rests'.
std::string rows_of(const Experiment& experiment, const Simulation& s, const std::string& prefix,
                    bool rest_cells) {
  const std::vector<RestColumns> rests = rest_columns(experiment, s);
  // The table is as long as its longest part, and shorter parts leave empty cells. The hold counts
  // the simulation's outputs rather than measured records, so it can be the longest.
  std::size_t rows = std::max(experiment.charge.size(), s.hold.times.size());
  for (const RestColumns& rest : rests) rows = std::max(rows, rest.t.size());
  std::string text;
  for (std::size_t i = 0; i < rows; ++i) {
    text += prefix + std::to_string(i + 1);
    // The charge's length guards the discharge cells too: experiment.discharge and the four
    // simulated record arrays must hold at least as many entries as experiment.charge.
    if (i < experiment.charge.size()) {
      text += ',' + number(s.charge_times[i], "%.10g") + ',' +
              number(experiment.charge[i], "%.15g") + ',' + number(s.charge_records[i], "%.15g") +
              ',' + number(s.discharge_times[i], "%.10g") + ',' +
              number(experiment.discharge[i], "%.15g") + ',' +
              number(s.discharge_records[i], "%.15g");
    } else {
      // One comma for each of the six empty cells, because every cell brings its own leading
      // comma; another count would shift all columns to the right of it.
      text += ",,,,,,";
    }
    if (i < s.hold.times.size()) {
      text += ',' + number(s.hold.times[i], "%.10g") + ',' +
              number(s.hold.states[i * kState + kState - 1], "%.15g");
    } else {
      text += ",,";
    }
    // rest_cells speaks for the whole table, not for this experiment: one without a protocol in a
    // set that has one writes six empty cells, which keeps the padding columns in place.
    if (rest_cells) {
      for (std::size_t k = 0; k < 2; ++k) {
        if (k < rests.size() && i < rests[k].t.size()) {
          text += ',' + number(rests[k].t[i], "%.10g") + ',' +
                  number(rests[k].measured[i], "%.15g") + ',' +
                  number(rests[k].simulated[i], "%.15g");
        } else {
          text += ",,,";
        }
      }
    }
    // A record lies beyond its step's end when the simulated step has no output of that index.
    // With 120 charge records and 100 charge outputs, rows 1 to 100 get 0 and rows 101 to 120 get
    // 1.
    if (i < experiment.charge.size()) {
      text += std::string(i < s.charge.times.size() ? ",0" : ",1") +
              (i < s.discharge.times.size() ? ",0" : ",1");
    } else {
      text += ",,";
    }
    text += '\n';
  }
  return text;
}

void print_steps(const Simulation& s) {
  const struct {
    const char* name;
    const SimulatedStep* step;
    const char* unit;
  } steps[] = {{"charge", &s.charge, "V"},
               {"hold", &s.hold, "A"},
               {"discharge", &s.discharge, "V"},
               {"rest before_discharge", &s.rest_before_discharge, "V"},
               {"rest after_discharge", &s.rest_after_discharge, "V"}};
  for (const auto& step : steps) {
    // A rest without outputs is one the cycle does not have.
    if (step.step->times.empty() && std::string(step.name).rfind("rest", 0) == 0) continue;
    const std::size_t n = step.step->times.size();
    // A step without outputs prints zeros instead of reading before the start of its arrays. The
    // last value is a voltage, except for the hold, where it is the current.
    std::printf("  %-26s %4zu outputs, ends at %8.1f s at %.4g %s\n",
                (std::string(step.name) + ":").c_str(), n, n ? step.step->times.back() : 0.0,
                n ? step.step->states[(n - 1) * kState + kState - 1] : 0.0, step.unit);
  }
}

// "A, B and C": the files of a set, as the console names them once they are written.
std::string written_list(const std::vector<std::pair<std::filesystem::path, std::string>>& files) {
  std::string list;
  for (std::size_t k = 0; k < files.size(); ++k) {
    // With three files the separators are none, ", " and " and "; with two the second file already
    // takes " and ".
    list += (k == 0 ? "" : k + 1 == files.size() ? " and " : ", ") + files[k].first.string();
  }
  return list;
}

// Whether x lies on a bound of parameter j, as the fit's minima say it: within 1e-6 of the
// bound width.
bool on_a_bound(const Vector5& x, const Bounds& bounds) {
  // One parameter on a bound is enough. For bounds 0 and 10 the tolerance is 1e-5, so 9.999995
  // counts as on the upper one. A point outside the bounds counts as well, since its difference is
  // negative.
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double tolerance = 1.0e-6 * (bounds.upper[j] - bounds.lower[j]);
    if (x[j] - bounds.lower[j] <= tolerance || bounds.upper[j] - x[j] <= tolerance) return true;
  }
  return false;
}

// The waterfall of a multi-start fit: every start's final criterion, sorted, on a logarithmic
// axis; the distinct minima as the plateaus they make (a dashed line each), starts that ended
// on a bound and starts that did not converge marked. The script holds its data.
std::string waterfall_script(const FitResult& result, const Bounds& bounds, const Output& output) {
  struct End {
    double f;
    int kind;  // 0 converged, 1 converged on a bound, 2 not converged
  };
  std::vector<End> ends;
  int failed = 0;
  for (const StartOutcome& s : result.starts) {
    // Written as a negation so that NaN is dropped together with zero and negative values, none of
    // which has a place on a logarithmic axis. It also keeps NaN out of the sort below, whose
    // order it would break.
    if (!(s.f > 0.0) || s.f >= 1.0e12) {  // no point simulated: the penalty criterion
      ++failed;
      continue;
    }
    // Not converged takes precedence: such a start is marked 2 even when it ended on a bound.
    ends.push_back({s.f, !s.converged ? 2 : (on_a_bound(s.x, bounds) ? 1 : 0)});
  }
  std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.f < b.f; });
  // A gnuplot inline data block with rank, criterion and kind on each line. It must stand in the
  // script before the plot command that reads $starts.
  std::string data = "$starts << EOD\n";
  for (std::size_t i = 0; i < ends.size(); ++i) {
    data += std::to_string(i + 1) + " " + number(ends[i].f, "%.10g") + " " +
            std::to_string(ends[i].kind) + "\n";
  }
  data += "EOD\n";
  std::string script =
      (output.format == "png"   ? "set terminal pngcairo size 900,600 font \"sans,11\"\n"
       : output.format == "svg" ? "set terminal svg size 504,336 font \"sans,9\" background "
                                  "\"white\"\n"
                                : "set terminal pdfcairo size 3.5in,2.4in font \"sans,7\"\n") +
      std::string("set output \"Waterfall.") + output.format + "\"\n" + data;
  script += "set title \"Final criterion of each start, sorted" +
            (failed > 0 ? " (" + std::to_string(failed) + " could not be simulated)" : "") +
            "\"\nset xlabel \"start, by its final criterion\"\nset ylabel \"criterion F / V^2\"\n"
            "set logscale y\nset format y \"10^{%L}\"\nset grid\nset key outside below\n"
            "set offsets graph 0.02, graph 0.02, graph 0.05, graph 0.05\n";
  script += "plot ";
  // At most five minima get a line, and only the first carries a legend entry. Each item ends in a
  // comma and a continued line, which is valid because the points always follow.
  for (std::size_t m = 0; m < result.minima.size() && m < 5; ++m) {
    script += number(result.minima[m].f, "%.10g") + " with lines dt 2 lc rgb \"#999999\" " +
              (m == 0 ? "title \"distinct minima\"" : "notitle") + ", \\\n     ";
  }
  // The same data is plotted three times, once for each kind. 1/0 is undefined in gnuplot, which
  // skips such points, so each start appears in one series only and keeps its rank on the axis.
  script +=
      "$starts using 1:($3 == 0 ? $2 : 1/0) with points pt 7 ps 0.8 lc rgb \"#1f77b4\" title "
      "\"converged\", \\\n"
      "     $starts using 1:($3 == 1 ? $2 : 1/0) with points pt 9 ps 1.0 lc rgb \"#d62728\" "
      "title \"converged on a bound\", \\\n"
      "     $starts using 1:($3 == 2 ? $2 : 1/0) with points pt 6 ps 0.8 lc rgb \"#888888\" "
      "title \"not converged\"\n";
  return script;
}

// Waterfall.gp and its figure, when the result has starts to sort.
void add_waterfall(const FitResult& result, const Bounds& bounds, const std::string& format,
                   std::vector<std::pair<std::filesystem::path, std::string>>& files,
                   std::vector<std::string>& drawn) {
  // A single start leaves nothing to compare, so neither the script nor the figure is made.
  if (result.starts.size() < 2) return;
  const std::string script = waterfall_script(result, bounds, Output{format});
  files.emplace_back("Waterfall.gp", script);
  std::string image;
  std::string why;
  const std::string name = "Waterfall." + format;
  // The script needs no data files, hence the empty list. It is already in `files` by now, so
  // Waterfall.gp is written even when the drawing fails.
  if (draw(script, {}, name, image, why)) {
    files.emplace_back(name, std::move(image));
    drawn.push_back(name);
  }
}

}  // namespace

int fit_view(const std::vector<std::string>& experiment_directories,
             const std::vector<std::string>& formats) {
  const RunInputs inputs = read_run_inputs(experiment_directories);
  const std::optional<std::string> result_text = read_input_file(kResultFile, kMaxResultFile);
  if (!result_text) {
    throw std::invalid_argument("cannot open file " + std::string(kResultFile) +
                                ": no such file (run cellfit first)");
  }
  const Shown shown = result_to_show(inputs, *result_text);
  const FitResult& result = shown.result;
  // Depends on directories being given, not on their number: a single named directory also gets
  // the experiment column, the table on the console and the joint figure.
  const bool joint = !experiment_directories.empty();

  std::vector<Simulation> simulations;
  bool any_protocol = false;
  for (const Experiment& experiment : inputs.experiments) {
    // simulations[e] belongs to inputs.experiments[e]; the loops below rely on this shared index.
    // All cycles are simulated and checked before the first line is printed.
    simulations.push_back(simulate(result.x, conditions_of(experiment, inputs.options.tolerances)));
    check_simulated(simulations.back(), experiment, static_cast<int>(inputs.experiments.size()));
    any_protocol = any_protocol || experiment.protocol.has_value();
  }

  std::printf("%s.\n", shown.source.c_str());
  std::printf("Fit at the estimate of \"%s\" (criterion %.6g)%s\n", kResultFile, result.f,
              any_protocol && !joint ? ", the cycle as measured (Protocol.txt)" : "");
  std::string csv = std::string(joint ? "experiment," : "") + kColumns +
                    (any_protocol ? kRestColumns : "") + kPaddingColumns + "\n";
  // The 1-based column of charge_beyond_end: 10 for a plain cycle, 16 with a protocol, and one
  // more each for a joint fit (11 and 17).
  const int padded = (joint ? 1 : 0) + 9 + (any_protocol ? 6 : 0) + 1;
  std::vector<ExperimentPlot> plots;
  std::vector<RestPlot> rest_plots;
  if (joint) {
    std::printf(
        "   #  current / A  records  RMSE charge / mV  RMSE discharge / mV  noise charge / mV  "
        "noise discharge / mV  directory\n");
  }
  for (std::size_t e = 0; e < inputs.experiments.size(); ++e) {
    const Experiment& experiment = inputs.experiments[e];
    const ExperimentFit& fit = result.experiments[e];
    const StepFit charge = step_fit(fit, "charge");
    const StepFit discharge = step_fit(fit, "discharge");
    csv +=
        rows_of(experiment, simulations[e], joint ? std::to_string(e + 1) + "," : "", any_protocol);
    if (joint) {
      std::printf("  %2zu  %11.6g  %7d  %16.4g  %19.4g  %17.4g  %20.4g  %s\n", e + 1, fit.current,
                  fit.records, 1000.0 * fit.rmse_charge, 1000.0 * fit.rmse_discharge,
                  1000.0 * charge.noise, 1000.0 * discharge.noise, fit.directory.c_str());
      ExperimentPlot plot{"Experiment " + std::to_string(e + 1) + " (" + fit.directory + ", " +
                              number(fit.current, "%.6g") + " A)",
                          charge,
                          discharge,
                          false,
                          {}};
      if (experiment.protocol) {
        plot.rests = true;
        // The rests are judged at the smaller of the two noises: with 0.4 mV for the charge and
        // 0.5 mV for the discharge, 0.4 mV is written on the panel.
        plot.rest_fit = {fit.rmse_rests, std::min(charge.noise, discharge.noise)};
      }
      plots.push_back(plot);
      // Everything below in this loop serves the single cycle; a joint fit prints one table row
      // per experiment instead.
      continue;
    }
    print_steps(simulations[e]);
    std::printf("RMSE over the %d records: charge %.4g mV, discharge %.4g mV\n", fit.records,
                1000.0 * fit.rmse_charge, 1000.0 * fit.rmse_discharge);
    if (experiment.protocol) {
      std::printf("RMSE over the %d records of the rests: %.4g mV\n", fit.rest_records,
                  1000.0 * fit.rmse_rests);
      for (int k = 0; k < 2; ++k) {
        const std::string name = k == 0 ? "rest before_discharge" : "rest after_discharge";
        const StepDiagnostics* d = step_named(fit, name);
        if (d == nullptr || d->records == 0) continue;
        // The rests follow the nine common columns: 10 to 12 before the discharge, 13 to 15 after
        // it. This holds because joint fits, with their extra first column, have left the loop
        // above.
        const int first = 10 + 3 * k;  // its time column in Fit.csv
        rest_plots.push_back({k == 0 ? "Rest before the discharge" : "Rest after the discharge",
                              k == 0 ? "rest before the discharge" : "rest after the discharge",
                              {d->rmse, d->noise},
                              first,
                              first + 1,
                              first + 2});
      }
    }
  }
  if (joint) {
    // A second pass, so that these lines come after the finished table and do not break up its
    // rows.
    for (std::size_t e = 0; e < inputs.experiments.size(); ++e) {
      const ExperimentFit& fit = result.experiments[e];
      if (!inputs.experiments[e].protocol) continue;
      std::printf("  %2zu  rests (Protocol.txt): %d records, RMSE %.4g mV\n", e + 1,
                  fit.rest_records, 1000.0 * fit.rmse_rests);
    }
  }
  std::printf("\n");
  // The assessment goes through std::cout and the rest through stdio. Flushing each before the
  // other continues keeps the text in order even if the two buffer separately.
  std::fflush(stdout);
  print_assessment(std::cout, result, {.experiment_table = joint, .input_warnings = true});
  std::cout.flush();

  // One script per format, each drawing its figure; Fit.gp is the first format's, for a user
  // to restyle.
  std::vector<std::pair<std::filesystem::path, std::string>> files = {{"Fit.csv", csv}};
  std::vector<std::string> drawn;
  std::string why;
  for (const std::string& format : formats) {
    const Output output{format};
    const std::string script =
        joint ? experiments_script(output, plots, padded)
              : fit_script(output, step_fit(result.experiments.front(), "charge"),
                           step_fit(result.experiments.front(), "discharge"), rest_plots, padded);
    // Only Fit.csv is in the list during the first pass, so size 1 marks the first format. The
    // script is added whether or not its figure can be drawn.
    if (files.size() == 1) files.emplace_back("Fit.gp", script);
    std::string image;
    const std::string name = "Fit." + format;
    // The table is handed over as text because Fit.csv is not on disk yet. A figure that fails is
    // left out, and its reason stays in `why` for the closing line.
    if (draw(script, {{"Fit.csv", csv}}, name, image, why)) {
      files.emplace_back(name, std::move(image));
      drawn.push_back(name);
    }
  }
  // formats.front() requires at least one format; the caller must not pass an empty list.
  add_waterfall(result, inputs.options.bounds, formats.front(), files, drawn);
  add_profiles(result.parameters, formats.front(), files, drawn);
  // The one place where output files are written, after all the simulating and drawing, so an
  // exception from an earlier step leaves the previous set untouched.
  const safety::WriteWarnings warnings = safety::write_files_atomically(files);
  std::printf("\nWrote %s", written_list(files).c_str());
  if (drawn.empty()) std::printf("; no picture: %s", why.c_str());
  std::printf(".\n");
  for (const std::string& warning : warnings) std::printf("Warning: %s\n", warning.c_str());
  return 0;
}

}  // namespace cellfit::report
