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

// Below a microvolt a residual is the integrator's rounding, not a measurement's misfit.
constexpr double kNoiseFree = 1.0e-6;  // V

std::string residual_title(const std::string& step, const StepFit& fit) {
  if (fit.rmse < kNoiseFree) {
    return step + " residual: below 1 uV (noise-free data, fitted to the integrator's accuracy)";
  }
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
                        double x, double y, double w, double h, int padded = 0) {
  const std::string c = std::to_string(t);
  const std::string m = std::to_string(measured);
  const std::string s = std::to_string(simulated);
  const std::string in = row.empty() ? "(" : "(" + row + " ? ";
  const std::string out = row.empty() ? ")" : " : 1/0)";
  const std::string time = in + "$" + c + "/60" + out;
  std::string script = place(x, y + 0.4 * h, w, 0.6 * h);
  script += "set title " + quoted(title) + "\nset xlabel \"\"\nset ylabel \"voltage / V\"\n";
  script += std::string("set key ") + key + "\n";
  // The simulation first, the measured points over it, large enough to be seen; a record
  // beyond the step's end (compared with the step's last voltage) is marked as such, not drawn
  // as a measurement the model met.
  const std::string p = std::to_string(padded);
  const std::string measured_points =
      padded == 0 ? m : "(column(" + p + ") == 0 ? $" + m + " : 1/0)";
  script += "plot \"Fit.csv\" using " + time + ":" + s +
            " with lines lw 1.5 lc rgb \"#d62728\" title \"simulated\", \\\n"
            "     \"\" using " +
            time + ":" + measured_points +
            " with points pt 7 ps 0.6 lc rgb \"#1f77b4\" title \"measured\"";
  if (padded != 0) {
    script += ", \\\n     \"\" using " + time + ":(column(" + p + ") == 1 ? $" + m +
              " : 1/0) with points pt 6 ps 0.6 lc rgb \"#888888\" title \"after the step's end\"";
  }
  script += "\n";
  script += place(x, y, w, 0.4 * h);
  script += "set title " + quoted(residual_title(step, fit)) +
            "\nset xlabel \"time in the step / min\"\nset ylabel \"residual / mV\"\n";
  script += "unset key\n";
  // Noise-free data fitted to the integrator's accuracy: a scale of 1e-11 mV would draw the
  // rounding as if it were a misfit.
  if (fit.rmse < kNoiseFree) script += "set yrange [-0.01:0.01]\n";
  script += "plot \"Fit.csv\" using " + time + ":(($" + m + "-$" + s +
            ")*1000) with impulses lc rgb \"#1f77b4\", \\\n"
            // The zero line at every record's time: the panel spans the time of the voltage
            // panel above it, also where the simulation ended before the records did.
            "     \"\" using " +
            time + ":(0) with lines lc rgb \"#555555\"\n";
  if (fit.rmse < kNoiseFree) script += "set autoscale y\n";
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

// The terminal and output of a figure `width` x `height` pixels as PNG: vector output is the
// width of a two-column journal figure (7 in), its height in proportion, with type that
// stays readable at that size.
std::string terminal(const Output& output, const std::string& name, double width, double height) {
  std::string lines;
  const double inches = 7.0 * height / width;
  if (output.format == "svg") {
    lines = "set terminal svg size 672," + number("%.0f", 672.0 * height / width) +
            " font \"sans,9\" background \"white\"\n";
  } else if (output.format == "pdf") {
    lines = "set terminal pdfcairo size 7in," + number("%.2f", inches) + "in font \"sans,7\"\n";
  } else {
    lines = "set terminal pngcairo size " + number("%.0f", width) + "," + number("%.0f", height) +
            " font \"sans," + std::to_string(output.png_font) + "\"\n";
  }
  return lines + "set output \"" + name + "." + output.format + "\"\n";
}

}  // namespace

std::string fit_script(const Output& output, const StepFit& charge, const StepFit& discharge,
                       const std::vector<RestPlot>& rests, int padded) {
  // Columns of Fit.csv: record, t_charge, V_meas, V_sim, t_discharge, V_meas, V_sim, t_hold,
  // I_hold, then the rests'. Top to bottom: charge and its residual, hold, discharge and its
  // residual, and the rests side by side. The picture grows by the rests' row, so that the
  // other panels keep their size.
  const bool with_rests = !rests.empty();
  std::string script = terminal(output, "Fit", 1200.0, with_rests ? 1900.0 : 1400.0);
  script += kCommon;
  script += "set multiplot title \"Measured and simulated cycle\"\n";
  const double scale = with_rests ? 1400.0 / 1900.0 : 1.0;
  const double bottom = with_rests ? 1.0 - scale : 0.0;  // the rests' row below it
  const double top = 1.0 - 0.04 * scale;                 // below the title
  script += step_panels("Charge", "charge", charge, 2, 3, 4, "", "bottom right", 0.0,
                        top - 0.40 * scale, 1.0, 0.40 * scale, padded);
  script += hold_panel("Voltage hold at the end of charge", 8, 9, "", 0.0, top - 0.56 * scale, 1.0,
                       0.16 * scale);
  script += step_panels("Discharge", "discharge", discharge, 5, 6, 7, "", "top right", 0.0, bottom,
                        1.0, top - 0.56 * scale - bottom, padded == 0 ? 0 : padded + 1);
  const double width = with_rests ? 1.0 / static_cast<double>(rests.size()) : 1.0;
  for (std::size_t k = 0; k < rests.size(); ++k) {
    const RestPlot& rest = rests[k];
    script += step_panels(rest.title, rest.step, rest.fit, rest.t_column, rest.measured_column,
                          rest.simulated_column, "", "top right", width * static_cast<double>(k),
                          0.0, width, bottom);
  }
  script += "unset multiplot\n";
  return script;
}

std::string experiments_script(const Output& output, const std::vector<ExperimentPlot>& experiments,
                               int padded) {
  // Columns of Fit.csv: experiment, record, t_charge, V_meas, V_sim, t_discharge, V_meas,
  // V_sim, t_hold, I_hold. A panel selects its experiment's rows; 1/0 leaves the others out.
  const double rows = static_cast<double>(experiments.size());
  const double height = 60.0 + 520.0 * rows;
  Output joint = output;
  joint.png_font = 10;
  std::string script = terminal(joint, "Fit", 1800.0, height);
  script += kCommon;
  script += "set multiplot title \"Measured and simulated cycles, one parameter vector\"\n";
  const double title_share = 40.0 / height;
  const double row_height = (1.0 - title_share) / rows;
  for (std::size_t e = 0; e < experiments.size(); ++e) {
    const ExperimentPlot& p = experiments[e];
    const std::string row = "$1==" + std::to_string(e + 1);
    const double y = 1.0 - title_share - static_cast<double>(e + 1) * row_height;
    script += step_panels(p.title + ": charge", "charge", p.charge, 3, 4, 5, row, "bottom right",
                          0.0, y, 0.36, row_height, padded);
    script += hold_panel(p.title + ": hold", 9, 10, row, 0.36, y + 0.4 * row_height, 0.28,
                         0.6 * row_height);
    script += step_panels(p.title + ": discharge", "discharge", p.discharge, 6, 7, 8, row,
                          "top right", 0.64, y, 0.36, row_height, padded == 0 ? 0 : padded + 1);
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
