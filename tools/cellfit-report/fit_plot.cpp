#include "fit_plot.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace cellfit::report {
namespace {

// A title as a gnuplot string in double quotes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string number(const char* layout, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, layout, value);
  return buffer;
}

std::string residual_title(const std::string& step, const StepFit& fit) {
  return step + " residual: RMSE " + number("%.3g", 1000.0 * fit.rmse) + " mV, noise " +
         number("%.3g", 1000.0 * fit.noise) + " mV";
}

// A panel at (x, y) of size (w, h) in screen fractions.
std::string place(double x, double y, double w, double h) {
  return "set origin " + number("%.4f", x) + "," + number("%.4f", y) + "\nset size " +
         number("%.4f", w) + "," + number("%.4f", h) + "\n";
}

// Shared settings: the data are CSV, every autoscaled axis keeps a margin so that a point at
// the end of its range (the last record of a discharge at its end voltage) is drawn whole.
constexpr const char* kCommon =
    "set datafile separator \",\"\n"
    "set grid\n"
    "set autoscale fix\n"
    "set offsets graph 0.02, graph 0.02, graph 0.08, graph 0.08\n"
    "set lmargin 12\n";

// The voltage panel of one step and its residual panel under it, in the box (x, y, w, h):
// columns t, measured and simulated of Fit.csv, rows selected by `row` ("" for every row, or
// a condition on $1).
std::string step_panels(const std::string& title, const std::string& step, const StepFit& fit,
                        int t, int measured, int simulated, const std::string& row, const char* key,
                        double x, double y, double w, double h) {
  const std::string c = std::to_string(t);
  const std::string m = std::to_string(measured);
  const std::string s = std::to_string(simulated);
  const std::string in = row.empty() ? "(" : "(" + row + " ? ";
  const std::string out = row.empty() ? ")" : " : 1/0)";
  const std::string time = in + "$" + c + "/60" + out;
  std::string script = place(x, y + 0.4 * h, w, 0.6 * h);
  script += "set title " + quoted(title) + "\nset xlabel \"\"\nset ylabel \"voltage / V\"\n";
  script += std::string("set key ") + key + "\n";
  script += "plot \"Fit.csv\" using " + time + ":" + m +
            " with points pt 7 ps 0.5 lc rgb \"#1f77b4\" title \"measured\", \\\n"
            "     \"\" using " +
            time + ":" + s + " with lines lw 2 lc rgb \"#d62728\" title \"simulated\"\n";
  script += place(x, y, w, 0.4 * h);
  script += "set title " + quoted(residual_title(step, fit)) +
            "\nset xlabel \"time in the step / min\"\nset ylabel \"residual / mV\"\n";
  script += "unset key\n";
  script += "plot \"Fit.csv\" using " + time + ":(($" + m + "-$" + s +
            ")*1000) with impulses lc rgb \"#1f77b4\", \\\n"
            // The zero line at every record's time: the panel spans the time of the voltage
            // panel above it, also where the simulation ended before the records did.
            "     \"\" using " +
            time + ":(0) with lines lc rgb \"#555555\"\n";
  return script;
}

std::string hold_panel(const std::string& title, int t, int current, const std::string& row,
                       double x, double y, double w, double h) {
  const std::string in = row.empty() ? "(" : "(" + row + " ? ";
  const std::string out = row.empty() ? ")" : " : 1/0)";
  std::string script = place(x, y, w, h);
  script += "set title " + quoted(title) +
            "\nset xlabel \"time in the step / min\"\nset ylabel \"current / mA\"\n";
  script += "set key top right\n";
  script += "plot \"Fit.csv\" using " + in + "$" + std::to_string(t) + "/60" + out + ":($" +
            std::to_string(current) +
            "*1000) with lines lw 2 lc rgb \"#d62728\" title \"simulated\"\n";
  return script;
}

}  // namespace

std::string fit_script(const StepFit& charge, const StepFit& discharge,
                       const std::vector<RestPlot>& rests) {
  // Columns of Fit.csv: record, t_charge, V_meas, V_sim, t_discharge, V_meas, V_sim, t_hold,
  // I_hold, then the rests'. Top to bottom: charge and its residual, hold, discharge and its
  // residual, and the rests side by side. The picture grows by the rests' row, so that the
  // other panels keep their size.
  const bool with_rests = !rests.empty();
  std::string script = std::string("set terminal pngcairo size 1200,") +
                       (with_rests ? "1900" : "1400") +
                       " font \"sans,11\"\n"
                       "set output \"Fit.png\"\n";
  script += kCommon;
  script += "set multiplot title \"Measured and simulated cycle\"\n";
  const double scale = with_rests ? 1400.0 / 1900.0 : 1.0;
  const double bottom = with_rests ? 1.0 - scale : 0.0;  // the rests' row below it
  const double top = 1.0 - 0.04 * scale;                 // below the title
  script += step_panels("Charge", "charge", charge, 2, 3, 4, "", "bottom right", 0.0,
                        top - 0.40 * scale, 1.0, 0.40 * scale);
  script += hold_panel("Voltage hold at the end of charge", 8, 9, "", 0.0, top - 0.56 * scale, 1.0,
                       0.16 * scale);
  script += step_panels("Discharge", "discharge", discharge, 5, 6, 7, "", "top right", 0.0, bottom,
                        1.0, top - 0.56 * scale - bottom);
  const double width = with_rests ? 1.0 / static_cast<double>(rests.size()) : 1.0;
  for (std::size_t k = 0; k < rests.size(); ++k) {
    const RestPlot& rest = rests[k];
    script += step_panels(rest.title, rest.step, rest.fit, rest.t_column, rest.measured_column,
                          rest.simulated_column, "", "center right", width * static_cast<double>(k),
                          0.0, width, bottom);
  }
  script += "unset multiplot\n";
  return script;
}

std::string experiments_script(const std::vector<ExperimentPlot>& experiments) {
  // Columns of Fit.csv: experiment, record, t_charge, V_meas, V_sim, t_discharge, V_meas,
  // V_sim, t_hold, I_hold. A panel selects its experiment's rows; 1/0 leaves the others out.
  const double rows = static_cast<double>(experiments.size());
  const double height = 60.0 + 520.0 * rows;
  std::string script = "set terminal pngcairo size 1800," +
                       std::to_string(static_cast<int>(height)) +
                       " font \"sans,10\"\nset output \"Fit.png\"\n";
  script += kCommon;
  script += "set multiplot title \"Measured and simulated cycles, one parameter vector\"\n";
  const double title_share = 40.0 / height;
  const double row_height = (1.0 - title_share) / rows;
  for (std::size_t e = 0; e < experiments.size(); ++e) {
    const ExperimentPlot& p = experiments[e];
    const std::string row = "$1==" + std::to_string(e + 1);
    const double y = 1.0 - title_share - static_cast<double>(e + 1) * row_height;
    script += step_panels(p.title + ": charge", "charge", p.charge, 3, 4, 5, row, "bottom right",
                          0.0, y, 0.36, row_height);
    script += hold_panel(p.title + ": hold", 9, 10, row, 0.36, y + 0.4 * row_height, 0.28,
                         0.6 * row_height);
    script += step_panels(p.title + ": discharge", "discharge", p.discharge, 6, 7, 8, row,
                          "top right", 0.64, y, 0.36, row_height);
    if (p.rests) {
      const std::string in = "(" + row + " ? ";
      script += place(0.36, y, 0.28, 0.4 * row_height);
      script += "set title " + quoted(residual_title("rests", p.rest_fit)) +
                "\nset xlabel \"time in the rest / min\"\nset ylabel \"residual / mV\"\n";
      script += "set key bottom right\n";
      script += "plot \"Fit.csv\" using " + in +
                "$11/60 : 1/0):(($12-$13)*1000) with points pt 7 "
                "ps 0.6 lc rgb \"#1f77b4\" title \"before the discharge\", \\\n"
                "     \"\" using " +
                in +
                "$14/60 : 1/0):(($15-$16)*1000) with points pt 5 ps 0.6 "
                "lc rgb \"#ff7f0e\" title \"after the discharge\", \\\n"
                "     0 with lines lc rgb \"#555555\" notitle\n";
    }
  }
  script += "unset multiplot\n";
  return script;
}

}  // namespace cellfit::report
