// cellfit-report: run in a working directory after cellfit. Simulates the cycle at the
// estimate of "Estimated parameters.csv", writes "Fit.csv" (measured against simulated
// voltages of charge and discharge, and the hold current), prints the RMSE of both steps,
// the approximate standard errors and correlations of the five parameters, and draws
// "Fit.png" with gnuplot when it is installed.
//
// cellfit-report --experiment DIR [--experiment DIR ...] does the same for a joint fit of
// several experiments (cellfit --least-squares with the same options): each DIR holds one
// experiment's "Voltage data.txt" and "Experimental conditions.txt", the working directory
// "bounds.txt", "daeinput.txt" and the estimate. "Fit.csv" gets one block of rows per
// experiment, the RMSE and the statistics are given per experiment and jointly, and "Fit.png"
// has one panel per experiment.
//
// cellfit-report --series, after cellfit --least-squares --series, plots "Series.csv": each
// parameter against the cycle number, with error bars (series_report.hpp).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/estimation/cycle_evaluator.hpp"
#include "cellfit/least_squares/residual_diagnostics.hpp"
#include "cellfit/textio.hpp"
#include "fit_plot.hpp"
#include "result_file.hpp"
#include "series_report.hpp"

namespace {

using cellfit::estimation::kParameterCount;
using cellfit::estimation::MeasuredVoltages;

constexpr int kState = cellfit::cellmodel::kStateSize;

// One simulated output: time and state.
struct Output {
  double t = 0.0;
  double y[kState] = {};
};

// Everything one cycle simulation produced, step by step (index 0..2 for steps 1..3).
struct Cycle {
  std::vector<Output> steps[3];
};

void record_output(void* context, int step, int k, double t, const double* y, int /*idid*/) {
  if (k == 0) return;  // the initial guess of a step, not an output
  Output out;
  out.t = t;
  for (int i = 0; i < kState; ++i) out.y[i] = y[i];
  static_cast<Cycle*>(context)->steps[step - 1].push_back(out);
}

Cycle simulate(const double* x, int ndata) {
  Cycle cycle;
  std::vector<double> outputs(3 * static_cast<std::size_t>(kState * ndata));
  int idid = 0;
  cellfit::cellmodel::simulate_cycle(kParameterCount, x, idid, outputs.data(),
                                     outputs.data() + kState * ndata,
                                     outputs.data() + 2 * kState * ndata, ndata,
                                     cellfit::cellmodel::CycleObserver{record_output, &cycle});
  return cycle;
}

struct ResidualContext {
  int ndata;
  const MeasuredVoltages* measured;
};

// r(1..N) = measured - simulated charge voltage, r(N+1..2N) the same for the discharge; an
// output beyond the end of a step counts as the step's last voltage, as in the criterion.
// A step that stored nothing gives NaN.
double voltage_of_record(const std::vector<Output>& step, std::size_t i) {
  return step.empty() ? std::nan("") : step[std::min(i, step.size() - 1)].y[kState - 1];
}

void cycle_residuals(void* context, const double* x, double* r) {
  const auto& c = *static_cast<const ResidualContext*>(context);
  const Cycle cycle = simulate(x, c.ndata);
  for (int i = 0; i < c.ndata; ++i) {
    const auto at = static_cast<std::size_t>(i);
    r[i] = c.measured->record[i][0] - voltage_of_record(cycle.steps[0], at);
    r[c.ndata + i] = c.measured->record[i][1] - voltage_of_record(cycle.steps[2], at);
  }
}

// The RMSE and the noise of step column `column` (0 charge, 1 discharge) of the records, the
// simulated voltages of `outputs`.
cellfit::report::StepFit step_fit(const MeasuredVoltages& measured, int column, int ndata,
                                  const std::vector<Output>& outputs) {
  std::vector<double> m(static_cast<std::size_t>(ndata));
  std::vector<double> r(static_cast<std::size_t>(ndata));
  for (int i = 0; i < ndata; ++i) {
    const auto at = static_cast<std::size_t>(i);
    m[at] = measured.record[i][column];
    r[at] = m[at] - voltage_of_record(outputs, at);
  }
  const auto findings =
      cellfit::least_squares::diagnose_residuals(m.data(), r.data(), ndata, std::nullopt);
  return {findings.rmse, findings.noise};
}

// "  1.23e-05" style for the report tables.
std::string number(double value, const char* format = "%12.5g") {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// The standard errors and correlations of the five parameters, as the console shows them.
void print_statistics(const cellfit::estimation::FitStatistics& stats, int residuals,
                      const cellfit::report::EstimatedParameters& estimate) {
  static const char* const kNames[kParameterCount] = {
      "x1 = -ln k_anode", "x2 = -ln k_cathode", "x3 = E0 / V", "x4 = -ln D_H+", "x5 = R / ohm"};
  static const char* const kPhysical[kParameterCount] = {"k_anode", "k_cathode", "E0 / V", "D_H+",
                                                         "R / ohm"};
  std::printf(
      "\nGauss-Newton statistics (%d of %d residuals used; residual variance "
      "%.4g V^2 = SS / (2N - 5))\n",
      stats.rows_used, residuals, stats.residual_variance);
  if (stats.singular) {
    std::printf(
        "  J'J is singular at the estimate: the data do not determine all five "
        "parameters.\n");
  } else {
    std::printf("  %-20s %14s %12s   %-10s %14s %22s\n", "variable", "value", "std. error",
                "physical", "value", "rel. err. of physical");
    for (int j = 0; j < kParameterCount; ++j) {
      // For the logarithmic variables the relative error of the physical value is the
      // standard error of x (to first order).
      const bool logarithmic = (j == 0 || j == 1 || j == 3);
      const double relative = logarithmic ? stats.standard_error[j]
                                          : stats.standard_error[j] / std::fabs(estimate.x[j]);
      std::printf("  %-20s %14.8g %12.4g   %-10s %14.8g %21.3g%%\n", kNames[j], estimate.x[j],
                  stats.standard_error[j], kPhysical[j], estimate.physical[j], 100.0 * relative);
    }
    std::printf("\n  correlation     x1      x2      x3      x4      x5\n");
    for (int a = 0; a < kParameterCount; ++a) {
      std::printf("  x%d         ", a + 1);
      for (int b = 0; b < kParameterCount; ++b) std::printf(" %7.3f", stats.correlation[a][b]);
      std::printf("\n");
    }
  }
}

int run() {
  int ndata = 0;
  MeasuredVoltages measured;
  cellfit::estimation::read_voltage_data(ndata, measured);
  int nb = 0;
  double lower[kParameterCount] = {};
  double upper[kParameterCount] = {};
  cellfit::estimation::read_bounds(nb, lower, upper);
  const cellfit::cellmodel::ExperimentConditions conditions =
      cellfit::cellmodel::read_experiment_conditions(ndata);
  const cellfit::report::EstimatedParameters estimate =
      cellfit::report::read_estimated_parameters("Estimated parameters.csv");
  if (const std::string line = cellfit::report::report_provenance(
          cellfit::report::file_text("Estimated parameters.csv"));
      !line.empty()) {
    std::printf("%s\n", line.c_str());
  }

  const Cycle cycle = simulate(estimate.x, ndata);
  const auto& charge = cycle.steps[0];
  const auto& hold = cycle.steps[1];
  const auto& discharge = cycle.steps[2];

  // Fit.csv: one row per record (and per hold output beyond the records).
  std::ofstream csv("Fit.csv", std::ios::binary | std::ios::trunc);
  csv << "record,t_charge_s,V_charge_measured,V_charge_simulated,t_discharge_s,"
         "V_discharge_measured,V_discharge_simulated,t_hold_s,I_hold_A\n";
  const std::size_t rows = std::max(static_cast<std::size_t>(ndata), hold.size());
  double sum_charge = 0.0;
  double sum_discharge = 0.0;
  int unreached_charge = 0;
  int unreached_discharge = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    csv << i + 1;
    if (i < static_cast<std::size_t>(ndata)) {
      const double m1 = measured.record[i][0];
      const double m3 = measured.record[i][1];
      // An output the simulation did not reach counts as the step's last voltage, as in the
      // fit criterion.
      const double s1 = voltage_of_record(charge, i);
      const double s3 = voltage_of_record(discharge, i);
      const double t1 =
          i < charge.size() ? charge[i].t : conditions.charge_interval * static_cast<double>(i + 1);
      const double t3 = i < discharge.size()
                            ? discharge[i].t
                            : conditions.discharge_interval * static_cast<double>(i + 1);
      unreached_charge += i < charge.size() ? 0 : 1;
      unreached_discharge += i < discharge.size() ? 0 : 1;
      sum_charge += (m1 - s1) * (m1 - s1);
      sum_discharge += (m3 - s3) * (m3 - s3);
      csv << ',' << number(t1, "%.10g") << ',' << number(m1, "%.15g") << ','
          << (i < charge.size() ? number(s1, "%.15g") : "") << ',' << number(t3, "%.10g") << ','
          << number(m3, "%.15g") << ',' << (i < discharge.size() ? number(s3, "%.15g") : "");
    } else {
      csv << ",,,,,,";
    }
    if (i < hold.size()) {
      csv << ',' << number(hold[i].t, "%.10g") << ',' << number(hold[i].y[kState - 1], "%.15g");
    } else {
      csv << ",,";
    }
    csv << '\n';
  }
  csv.close();

  std::printf("Fit at the estimate of \"Estimated parameters.csv\" (criterion %.6g)\n",
              estimate.objective);
  std::printf("  charge:    %3zu outputs, ends at %8.1f s at %.4f V\n", charge.size(),
              charge.empty() ? 0.0 : charge.back().t,
              charge.empty() ? 0.0 : charge.back().y[kState - 1]);
  std::printf("  hold:      %3zu outputs, ends at %8.1f s at %.4g A\n", hold.size(),
              hold.empty() ? 0.0 : hold.back().t, hold.empty() ? 0.0 : hold.back().y[kState - 1]);
  std::printf("  discharge: %3zu outputs, ends at %8.1f s at %.4f V\n", discharge.size(),
              discharge.empty() ? 0.0 : discharge.back().t,
              discharge.empty() ? 0.0 : discharge.back().y[kState - 1]);
  std::printf("RMSE over the %d records: charge %.4g mV, discharge %.4g mV\n", ndata,
              1000.0 * std::sqrt(sum_charge / ndata), 1000.0 * std::sqrt(sum_discharge / ndata));
  if (unreached_charge + unreached_discharge > 0) {
    std::printf(
        "  (records not reached by the simulation count as 0 V: %d of the charge, %d of "
        "the discharge)\n",
        unreached_charge, unreached_discharge);
  }

  // Central-difference steps: a thousandth of each bound interval, far above the
  // simulation's own noise, far below the curvature scale of the criterion.
  double step[kParameterCount];
  for (int j = 0; j < kParameterCount; ++j) {
    const double width = upper[j] - lower[j];
    step[j] = (std::isfinite(width) && width > 0.0) ? 1e-3 * width : 1e-4;
  }
  ResidualContext context{ndata, &measured};
  const cellfit::estimation::FitStatistics stats =
      cellfit::estimation::fit_statistics(estimate.x, step, 2 * ndata, cycle_residuals, &context);

  print_statistics(stats, 2 * ndata, estimate);

  const cellfit::report::StepFit charge_fit = step_fit(measured, 0, ndata, charge);
  const cellfit::report::StepFit discharge_fit = step_fit(measured, 1, ndata, discharge);
  std::printf(
      "Noise of the measured voltages (from their second differences): charge %.4g mV, "
      "discharge %.4g mV\n",
      1000.0 * charge_fit.noise, 1000.0 * discharge_fit.noise);

  std::string why;
  if (cellfit::report::plot_fit(charge_fit, discharge_fit, why)) {
    std::printf("\nWrote Fit.csv and Fit.png.\n");
  } else {
    std::printf("\nWrote Fit.csv; no picture: %s.\n", why.c_str());
  }
  return 0;
}

// The residual vectors of several experiments at x, concatenated; NaN for an experiment whose
// cycle fails there.
struct JointContext {
  std::vector<cellfit::estimation::CycleEvaluator> evaluators;
};

void joint_residuals(void* context, const double* x, double* r) {
  for (auto& evaluator : static_cast<JointContext*>(context)->evaluators) {
    if (!evaluator.residuals(x, r)) {
      for (int i = 0; i < evaluator.residual_count(); ++i) r[i] = std::nan("");
    }
    r += evaluator.residual_count();
  }
}

int run_experiments(const std::vector<std::string>& directories) {
  int nb = 0;
  double lower[kParameterCount] = {};
  double upper[kParameterCount] = {};
  cellfit::estimation::read_bounds(nb, lower, upper);
  const cellfit::cellmodel::IntegratorSettings settings =
      cellfit::cellmodel::read_integrator_settings();
  std::vector<cellfit::estimation::Experiment> experiments;
  for (const std::string& directory : directories) {
    cellfit::estimation::Experiment experiment;
    experiment.directory = directory;
    cellfit::estimation::read_voltage_data(directory, experiment.ndata, experiment.measured);
    experiment.conditions =
        cellfit::cellmodel::read_experiment_conditions(directory, experiment.ndata);
    experiments.push_back(experiment);
  }
  const cellfit::report::EstimatedParameters estimate =
      cellfit::report::read_estimated_parameters("Estimated parameters.csv");
  if (const std::string line = cellfit::report::report_provenance(
          cellfit::report::file_text("Estimated parameters.csv"));
      !line.empty()) {
    std::printf("%s\n", line.c_str());
  }

  JointContext context;
  int count = 0;
  for (const auto& experiment : experiments) {
    context.evaluators.emplace_back(settings, experiment);
    count += 2 * experiment.ndata;
  }
  std::vector<double> r(static_cast<std::size_t>(count));
  joint_residuals(&context, estimate.x, r.data());

  // Fit.csv: per experiment one row per record, at the record's output time, and per hold
  // output; a record beyond the end of its step is compared with the step's last voltage, as
  // in the criterion.
  std::ofstream csv("Fit.csv", std::ios::binary | std::ios::trunc);
  csv << "experiment,record,t_charge_s,V_charge_measured,V_charge_simulated,t_discharge_s,"
         "V_discharge_measured,V_discharge_simulated,t_hold_s,I_hold_A\n";
  std::printf("Fit at the estimate of \"Estimated parameters.csv\" (criterion %.6g)\n",
              estimate.objective);
  std::printf(
      "   #  current / A  records  RMSE charge / mV  RMSE discharge / mV  noise charge / mV  "
      "noise discharge / mV  directory\n");
  std::vector<cellfit::report::ExperimentPlot> plots;
  cellfit::cellmodel::CycleWorkspace workspace;
  workspace.set_console_messages(false);
  const double* block = r.data();
  for (std::size_t e = 0; e < experiments.size(); ++e) {
    const auto& experiment = experiments[e];
    const int ndata = experiment.ndata;
    // The hold is in no residual: its current comes from a simulation of its own.
    Cycle cycle;
    {
      std::vector<double> outputs(3 * static_cast<std::size_t>(kState * ndata));
      int idid = 0;
      cellfit::cellmodel::simulate_cycle_in_memory(
          settings, experiment.conditions, workspace, kParameterCount, estimate.x, idid,
          outputs.data(), outputs.data() + kState * ndata, outputs.data() + 2 * kState * ndata,
          ndata, cellfit::cellmodel::CycleObserver{record_output, &cycle});
    }
    const auto& hold = cycle.steps[1];
    std::vector<double> charge_measured(static_cast<std::size_t>(ndata));
    std::vector<double> discharge_measured(static_cast<std::size_t>(ndata));
    const std::size_t rows = std::max(static_cast<std::size_t>(ndata), hold.size());
    for (std::size_t i = 0; i < rows; ++i) {
      csv << e + 1 << ',' << i + 1;
      if (i < static_cast<std::size_t>(ndata)) {
        const double m1 = experiment.measured.record[i][0];
        const double m3 = experiment.measured.record[i][1];
        charge_measured[i] = m1;
        discharge_measured[i] = m3;
        const double n = static_cast<double>(i + 1);
        csv << ',' << number(experiment.conditions.charge_interval * n, "%.10g") << ','
            << number(m1, "%.15g") << ',' << number(m1 - block[i], "%.15g") << ','
            << number(experiment.conditions.discharge_interval * n, "%.10g") << ','
            << number(m3, "%.15g") << ',' << number(m3 - block[ndata + i], "%.15g");
      } else {
        csv << ",,,,,,";
      }
      if (i < hold.size()) {
        csv << ',' << number(hold[i].t, "%.10g") << ',' << number(hold[i].y[kState - 1], "%.15g");
      } else {
        csv << ",,";
      }
      csv << '\n';
    }
    const auto charge = cellfit::least_squares::diagnose_residuals(charge_measured.data(), block,
                                                                   ndata, std::nullopt);
    const auto discharge = cellfit::least_squares::diagnose_residuals(
        discharge_measured.data(), block + ndata, ndata, std::nullopt);
    std::printf("  %2zu  %11.6g  %7d  %16.4g  %19.4g  %17.4g  %20.4g  %s\n", e + 1,
                experiment.conditions.current, ndata, 1000.0 * charge.rmse, 1000.0 * discharge.rmse,
                1000.0 * charge.noise, 1000.0 * discharge.noise, experiment.directory.c_str());
    plots.push_back({"Experiment " + std::to_string(e + 1) + " (" + experiment.directory + ", " +
                         number(experiment.conditions.current, "%.6g") + " A)",
                     {charge.rmse, charge.noise},
                     {discharge.rmse, discharge.noise}});
    block += 2 * ndata;
  }
  csv.close();

  double step[kParameterCount];
  for (int j = 0; j < kParameterCount; ++j) {
    const double width = upper[j] - lower[j];
    step[j] = (std::isfinite(width) && width > 0.0) ? 1e-3 * width : 1e-4;
  }
  const cellfit::estimation::FitStatistics stats =
      cellfit::estimation::fit_statistics(estimate.x, step, count, joint_residuals, &context);
  print_statistics(stats, count, estimate);

  std::string why;
  if (cellfit::report::plot_experiments(plots, why)) {
    std::printf("\nWrote Fit.csv and Fit.png.\n");
  } else {
    std::printf("\nWrote Fit.csv; no picture: %s.\n", why.c_str());
  }
  return 0;
}

constexpr const char* kUsage =
    "usage: cellfit-report [--experiment DIR ... | --series] | --help | --version";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "cellfit-report: %s\n%s\n", message.c_str(), kUsage);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> experiments;
  bool series = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::printf(
          "Simulates the cycle at the estimate of \"Estimated parameters.csv\" in the working "
          "directory, writes Fit.csv (and Fit.png with gnuplot) and prints the RMSE and the "
          "standard errors and correlations of the parameters.\n%s\n"
          "  --experiment DIR  an experiment of a joint fit (cellfit --least-squares "
          "--experiment DIR ...); repeat it for each\n"
          "  --series          plot Series.csv of cellfit --least-squares --series: each "
          "parameter against the cycle number (Series.png)\n",
          kUsage);
      return 0;
    }
    if (argument == "--version") {
      std::printf("cellfit-report %s\n", CELLFIT_VERSION);
      return 0;
    }
    if (argument == "--experiment" && !series) {
      if (i + 1 == argc) return usage_error("--experiment needs a directory");
      experiments.emplace_back(argv[++i]);
    } else if (argument == "--series" && experiments.empty()) {
      series = true;
    } else {
      return usage_error("unexpected argument " + argument);
    }
  }
  try {
    if (series) return cellfit::report::series_report();
    return experiments.empty() ? run() : run_experiments(experiments);
  } catch (const cellfit::textio::FatalInputError& error) {
    std::printf("Fatal input error: %s\n", error.what());
    return 1;
  }
}
