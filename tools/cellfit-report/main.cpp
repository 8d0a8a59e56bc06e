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
#include "cellfit/estimation/protocol_file.hpp"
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

// Everything one cycle simulation produced, step by step (index 0..4 for steps 1..5: charge,
// hold, discharge, and a protocol's rests before and after the discharge).
struct Cycle {
  std::vector<Output> steps[cellfit::cellmodel::kProtocolStepCount];
};

void record_output(void* context, int step, int k, double t, const double* y, int /*idid*/) {
  if (k == 0 || step < 1 || step > cellfit::cellmodel::kProtocolStepCount) return;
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

// Central-difference steps: a thousandth of each bound interval, far above the simulation's
// own noise, far below the curvature scale of the criterion (1e-4 where the interval is 0).
void statistics_steps(const double* lower, const double* upper, double* step) {
  for (int j = 0; j < kParameterCount; ++j) {
    const double width = upper[j] - lower[j];
    step[j] = (std::isfinite(width) && width > 0.0) ? 1e-3 * width : 1e-4;
  }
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

// The records of a protocol's rest that the fit compares (cellmodel::simulated_rest_records),
// as Fit.csv and the picture show them: the time since the rest began, the measured voltage and
// the residual (measured - simulated), taken from the fit's own residual vector.
struct RestView {
  const char* name = "";
  std::vector<double> t;
  std::vector<double> measured;
  std::vector<double> residual;
};

// Both simulated rests of an experiment with a protocol (a rest without records empty), none
// without one; `r` is the experiment's block of the residual vector.
std::vector<RestView> rest_views(const cellfit::estimation::Experiment& experiment,
                                 const double* r) {
  if (!experiment.protocol) return {};
  const cellfit::cellmodel::Protocol& protocol = *experiment.protocol;
  const cellfit::cellmodel::RestRecords counts =
      cellfit::cellmodel::simulated_rest_records(protocol);
  std::vector<RestView> rests(2);
  rests[0].name = "rest before_discharge";
  rests[1].name = "rest after_discharge";
  const cellfit::cellmodel::Rest* measured[2] = {&protocol.before_discharge,
                                                 &protocol.after_discharge};
  const int count[2] = {counts.before_discharge, counts.after_discharge};
  const double* at = r + 2 * experiment.ndata;
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < count[k]; ++i) {
      const auto n = static_cast<std::size_t>(i);
      rests[static_cast<std::size_t>(k)].t.push_back(measured[k]->times[n]);
      rests[static_cast<std::size_t>(k)].measured.push_back(measured[k]->voltages[n]);
      rests[static_cast<std::size_t>(k)].residual.push_back(at[i]);
    }
    at += count[k];
  }
  return rests;
}

// Fit.csv's columns of the rests, after the others, when an experiment has a protocol.
constexpr const char* kRestColumns =
    ",t_rest_before_discharge_s,V_rest_before_discharge_measured,"
    "V_rest_before_discharge_simulated,t_rest_after_discharge_s,V_rest_after_discharge_measured,"
    "V_rest_after_discharge_simulated";

// Row i of the rest columns: empty cells beyond a rest's records.
void write_rest_cells(std::ostream& csv, const std::vector<RestView>& rests, std::size_t i) {
  for (std::size_t k = 0; k < 2; ++k) {
    if (k < rests.size() && i < rests[k].t.size()) {
      csv << ',' << number(rests[k].t[i], "%.10g") << ',' << number(rests[k].measured[i], "%.15g")
          << ',' << number(rests[k].measured[i] - rests[k].residual[i], "%.15g");
    } else {
      csv << ",,,";
    }
  }
}

std::size_t longest_rest(const std::vector<RestView>& rests) {
  std::size_t n = 0;
  for (const auto& rest : rests) n = std::max(n, rest.t.size());
  return n;
}

// The RMSE of the compared records of all rests, V (0 without any).
double rests_rmse(const std::vector<RestView>& rests, int& records) {
  double sum = 0.0;
  records = 0;
  for (const auto& rest : rests) {
    for (const double r : rest.residual) sum += r * r;
    records += static_cast<int>(rest.residual.size());
  }
  return records > 0 ? std::sqrt(sum / records) : 0.0;
}

// The outputs of an experiment's cycle at x, step by step, simulated as the fit simulates it:
// as measured with a protocol, the specified cycle without one.
Cycle simulate_experiment(const cellfit::cellmodel::IntegratorSettings& settings,
                          const cellfit::estimation::Experiment& experiment, const double* x) {
  Cycle cycle;
  const int ndata = experiment.ndata;
  std::vector<double> outputs(3 * static_cast<std::size_t>(kState * ndata));
  const cellfit::cellmodel::CycleObserver observer{record_output, &cycle};
  if (experiment.protocol) {
    const cellfit::cellmodel::RestRecords rests =
        cellfit::cellmodel::simulated_rest_records(*experiment.protocol);
    std::vector<double> before(
        static_cast<std::size_t>(kState * std::max(rests.before_discharge, 1)));
    std::vector<double> after(
        static_cast<std::size_t>(kState * std::max(rests.after_discharge, 1)));
    cellfit::cellmodel::ProtocolWorkspace workspace;
    workspace.set_console_messages(false);
    cellfit::cellmodel::ProtocolOutputs out;
    out.charge = outputs.data();
    out.hold = outputs.data() + kState * ndata;
    out.discharge = outputs.data() + 2 * kState * ndata;
    out.rest_before_discharge = rests.before_discharge > 0 ? before.data() : nullptr;
    out.rest_after_discharge = rests.after_discharge > 0 ? after.data() : nullptr;
    cellfit::cellmodel::simulate_protocol_cycle(settings, experiment.conditions,
                                                *experiment.protocol, workspace, kParameterCount, x,
                                                out, ndata, observer);
  } else {
    cellfit::cellmodel::CycleWorkspace workspace;
    workspace.set_console_messages(false);
    int idid = 0;
    cellfit::cellmodel::simulate_cycle_in_memory(
        settings, experiment.conditions, workspace, kParameterCount, x, idid, outputs.data(),
        outputs.data() + kState * ndata, outputs.data() + 2 * kState * ndata, ndata, observer);
  }
  return cycle;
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

void print_notices(const cellfit::estimation::Experiment& experiment, const std::string& file) {
  if (!experiment.protocol) return;
  for (const std::string& line :
       cellfit::estimation::protocol_notices(*experiment.protocol, file)) {
    std::printf("%s\n", line.c_str());
  }
}

// cellfit-report in a working directory with "Protocol.txt": the cycle as measured, compared
// record for record as the fit compares it (the fit's own residual vector), the rests' records
// after charge and discharge.
int run_with_protocol(const cellfit::estimation::Experiment& experiment, const double* lower,
                      const double* upper, const cellfit::report::EstimatedParameters& estimate) {
  const cellfit::cellmodel::IntegratorSettings settings =
      cellfit::cellmodel::read_integrator_settings();
  print_notices(experiment, cellfit::estimation::kProtocolFile);
  const int ndata = experiment.ndata;
  JointContext context;
  context.evaluators.emplace_back(settings, experiment);
  const int count = context.evaluators.front().residual_count();
  std::vector<double> r(static_cast<std::size_t>(count));
  joint_residuals(&context, estimate.x, r.data());
  const std::vector<RestView> rests = rest_views(experiment, r.data());
  const Cycle cycle = simulate_experiment(settings, experiment, estimate.x);
  const auto& hold = cycle.steps[1];

  // Fit.csv: the columns of the specified cycle, then the rests'; a record beyond the end of
  // its step is compared with the step's last voltage, as in the criterion.
  std::ofstream csv("Fit.csv", std::ios::binary | std::ios::trunc);
  csv << "record,t_charge_s,V_charge_measured,V_charge_simulated,t_discharge_s,"
         "V_discharge_measured,V_discharge_simulated,t_hold_s,I_hold_A"
      << kRestColumns << '\n';
  const std::size_t rows =
      std::max({static_cast<std::size_t>(ndata), hold.size(), longest_rest(rests)});
  double sum_charge = 0.0;
  double sum_discharge = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    csv << i + 1;
    if (i < static_cast<std::size_t>(ndata)) {
      const double m1 = experiment.measured.record[i][0];
      const double m3 = experiment.measured.record[i][1];
      const double r1 = r[i];
      const double r3 = r[static_cast<std::size_t>(ndata) + i];
      sum_charge += r1 * r1;
      sum_discharge += r3 * r3;
      const double n = static_cast<double>(i + 1);
      csv << ',' << number(experiment.conditions.charge_interval * n, "%.10g") << ','
          << number(m1, "%.15g") << ',' << number(m1 - r1, "%.15g") << ','
          << number(experiment.conditions.discharge_interval * n, "%.10g") << ','
          << number(m3, "%.15g") << ',' << number(m3 - r3, "%.15g");
    } else {
      csv << ",,,,,,";
    }
    if (i < hold.size()) {
      csv << ',' << number(hold[i].t, "%.10g") << ',' << number(hold[i].y[kState - 1], "%.15g");
    } else {
      csv << ",,";
    }
    write_rest_cells(csv, rests, i);
    csv << '\n';
  }
  csv.close();

  std::printf(
      "Fit at the estimate of \"Estimated parameters.csv\" (criterion %.6g), the cycle "
      "as measured (%s)\n",
      estimate.objective, cellfit::estimation::kProtocolFile);
  for (int s = 0; s < cellfit::cellmodel::kProtocolStepCount; ++s) {
    const auto& step = cycle.steps[s];
    if (s >= 3 && step.empty()) continue;
    std::printf("  %-26s %4zu outputs, ends at %8.1f s at %.4g %s\n",
                (std::string(cellfit::cellmodel::protocol_step_name(s + 1)) + ":").c_str(),
                step.size(), step.empty() ? 0.0 : step.back().t,
                step.empty() ? 0.0 : step.back().y[kState - 1], s == 1 ? "A" : "V");
  }
  std::printf("RMSE over the %d records: charge %.4g mV, discharge %.4g mV\n", ndata,
              1000.0 * std::sqrt(sum_charge / ndata), 1000.0 * std::sqrt(sum_discharge / ndata));
  int rest_records = 0;
  const double rest_rmse = rests_rmse(rests, rest_records);
  std::printf("RMSE over the %d records of the rests: %.4g mV", rest_records, 1000.0 * rest_rmse);
  for (const auto& rest : rests) {
    if (rest.residual.empty()) continue;
    int n = 0;
    const double rmse = rests_rmse({rest}, n);
    std::printf("; %s %.4g mV (%d records)", rest.name, 1000.0 * rmse, n);
  }
  std::printf("\n");

  double step[kParameterCount];
  statistics_steps(lower, upper, step);
  const cellfit::estimation::FitStatistics stats =
      cellfit::estimation::fit_statistics(estimate.x, step, count, joint_residuals, &context);
  print_statistics(stats, count, estimate);

  std::vector<double> m1(static_cast<std::size_t>(ndata));
  std::vector<double> m3(static_cast<std::size_t>(ndata));
  for (int i = 0; i < ndata; ++i) {
    m1[static_cast<std::size_t>(i)] = experiment.measured.record[i][0];
    m3[static_cast<std::size_t>(i)] = experiment.measured.record[i][1];
  }
  const auto c =
      cellfit::least_squares::diagnose_residuals(m1.data(), r.data(), ndata, std::nullopt);
  const auto d =
      cellfit::least_squares::diagnose_residuals(m3.data(), r.data() + ndata, ndata, std::nullopt);
  std::printf(
      "Noise of the measured voltages (from their second differences): charge %.4g mV, "
      "discharge %.4g mV\n",
      1000.0 * c.noise, 1000.0 * d.noise);
  std::vector<cellfit::report::RestPlot> rest_plots;
  for (std::size_t k = 0; k < rests.size(); ++k) {
    if (rests[k].t.empty()) continue;
    // As the fit's diagnostics judge a rest: at the noise of the quieter of charge and
    // discharge, which the same voltage channel measured.
    const auto& quieter = c.noise <= d.noise ? c : d;
    const auto f = cellfit::least_squares::diagnose_rest(
        rests[k].measured.data(), rests[k].residual.data(),
        static_cast<int>(rests[k].residual.size()), std::nullopt, quieter.noise, quieter.compared);
    const int first = 10 + 3 * static_cast<int>(k);  // its time column in Fit.csv
    rest_plots.push_back({k == 0 ? "Rest before the discharge" : "Rest after the discharge",
                          k == 0 ? "rest before the discharge" : "rest after the discharge",
                          {f.rmse, f.noise},
                          first,
                          first + 1,
                          first + 2});
  }
  std::string why;
  if (cellfit::report::plot_fit({c.rmse, c.noise}, {d.rmse, d.noise}, why, rest_plots)) {
    std::printf("\nWrote Fit.csv and Fit.png.\n");
  } else {
    std::printf("\nWrote Fit.csv; no picture: %s.\n", why.c_str());
  }
  return 0;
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
  if (auto protocol = cellfit::estimation::read_protocol_file(".")) {
    cellfit::estimation::Experiment experiment;
    experiment.ndata = ndata;
    experiment.measured = measured;
    experiment.conditions = conditions;
    experiment.protocol = std::move(protocol);
    return run_with_protocol(experiment, lower, upper, estimate);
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

  double step[kParameterCount];
  statistics_steps(lower, upper, step);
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
    experiment.protocol = cellfit::estimation::read_protocol_file(directory);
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
  bool any_protocol = false;
  for (const auto& experiment : experiments) {
    print_notices(experiment, experiment.directory + "/" + cellfit::estimation::kProtocolFile);
    context.evaluators.emplace_back(settings, experiment);
    count += context.evaluators.back().residual_count();
    any_protocol = any_protocol || experiment.protocol.has_value();
  }
  std::vector<double> r(static_cast<std::size_t>(count));
  joint_residuals(&context, estimate.x, r.data());

  // Fit.csv: per experiment one row per record, at the record's output time, and per hold
  // output; a record beyond the end of its step is compared with the step's last voltage, as
  // in the criterion.
  std::ofstream csv("Fit.csv", std::ios::binary | std::ios::trunc);
  csv << "experiment,record,t_charge_s,V_charge_measured,V_charge_simulated,t_discharge_s,"
         "V_discharge_measured,V_discharge_simulated,t_hold_s,I_hold_A"
      << (any_protocol ? kRestColumns : "") << '\n';
  std::printf("Fit at the estimate of \"Estimated parameters.csv\" (criterion %.6g)\n",
              estimate.objective);
  std::printf(
      "   #  current / A  records  RMSE charge / mV  RMSE discharge / mV  noise charge / mV  "
      "noise discharge / mV  directory\n");
  std::vector<cellfit::report::ExperimentPlot> plots;
  std::vector<std::string> rest_lines;
  const double* block = r.data();
  for (std::size_t e = 0; e < experiments.size(); ++e) {
    const auto& experiment = experiments[e];
    const int ndata = experiment.ndata;
    // The hold is in no residual: its current comes from a simulation of its own.
    const Cycle cycle = simulate_experiment(settings, experiment, estimate.x);
    const auto& hold = cycle.steps[1];
    const std::vector<RestView> rests = rest_views(experiment, block);
    std::vector<double> charge_measured(static_cast<std::size_t>(ndata));
    std::vector<double> discharge_measured(static_cast<std::size_t>(ndata));
    const std::size_t rows =
        std::max({static_cast<std::size_t>(ndata), hold.size(), longest_rest(rests)});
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
      if (any_protocol) write_rest_cells(csv, rests, i);
      csv << '\n';
    }
    if (experiment.protocol) {
      int rest_records = 0;
      const double rest_rmse = rests_rmse(rests, rest_records);
      char line[256];
      std::snprintf(line, sizeof line, "  %2zu  rests (%s): %d records, RMSE %.4g mV", e + 1,
                    cellfit::estimation::kProtocolFile, rest_records, 1000.0 * rest_rmse);
      rest_lines.emplace_back(line);
    }
    const auto charge = cellfit::least_squares::diagnose_residuals(charge_measured.data(), block,
                                                                   ndata, std::nullopt);
    const auto discharge = cellfit::least_squares::diagnose_residuals(
        discharge_measured.data(), block + ndata, ndata, std::nullopt);
    std::printf("  %2zu  %11.6g  %7d  %16.4g  %19.4g  %17.4g  %20.4g  %s\n", e + 1,
                experiment.conditions.current, ndata, 1000.0 * charge.rmse, 1000.0 * discharge.rmse,
                1000.0 * charge.noise, 1000.0 * discharge.noise, experiment.directory.c_str());
    cellfit::report::ExperimentPlot plot{"Experiment " + std::to_string(e + 1) + " (" +
                                             experiment.directory + ", " +
                                             number(experiment.conditions.current, "%.6g") + " A)",
                                         {charge.rmse, charge.noise},
                                         {discharge.rmse, discharge.noise},
                                         false,
                                         {}};
    if (experiment.protocol) {
      int rest_records = 0;
      plot.rests = true;
      // The noise the fit's diagnostics judge the rests at: the quieter step's.
      plot.rest_fit = {rests_rmse(rests, rest_records), std::min(charge.noise, discharge.noise)};
    }
    plots.push_back(plot);
    block += context.evaluators[e].residual_count();
  }
  csv.close();
  for (const std::string& line : rest_lines) std::printf("%s\n", line.c_str());

  double step[kParameterCount];
  statistics_steps(lower, upper, step);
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
