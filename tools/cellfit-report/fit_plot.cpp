#include "fit_plot.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace cellfit::report {
namespace {

// Columns of Fit.csv: record, t_charge, V_meas, V_sim, t_discharge, V_meas, V_sim, t_hold,
// I_hold. Times are shown in minutes, the current in mA.
constexpr const char* kScript = R"(set terminal pngcairo size 1200,900 font "sans,11"
set output "Fit.png"
set datafile separator ","
set key autotitle columnhead
set multiplot layout 3,1 title "Measured and simulated cycle"
set grid
set xlabel "time / min"
set ylabel "voltage / V"
set title "Charge"
set key top left
plot "Fit.csv" using ($2/60):3 with points pt 7 ps 0.6 lc rgb "#1f77b4" title "measured", \
     "" using ($2/60):4 with lines lw 2 lc rgb "#d62728" title "simulated"
set title "Voltage hold at 1.7 V"
set key top right
set ylabel "current / mA"
plot "Fit.csv" using ($8/60):($9*1000) with lines lw 2 lc rgb "#d62728" title "simulated"
set title "Discharge"
set key bottom left
set ylabel "voltage / V"
plot "Fit.csv" using ($5/60):6 with points pt 7 ps 0.6 lc rgb "#1f77b4" title "measured", \
     "" using ($5/60):7 with lines lw 2 lc rgb "#d62728" title "simulated"
unset multiplot
)";

bool run_gnuplot(const std::string& script_text, std::string& why) {
  return run_gnuplot_script("Fit.gp", script_text, why);
}

// A title as a gnuplot string in double quotes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool run_gnuplot_script(const std::string& script_file, const std::string& script_text,
                        std::string& why) {
  {
    std::ofstream script(script_file, std::ios::binary | std::ios::trunc);
    script << script_text;
    if (!script) {
      why = "cannot write " + script_file;
      return false;
    }
  }
  // No shell: gnuplot is found on PATH and gets the script's name as its only argument.
  char program[] = "gnuplot";
  std::string script_name = script_file;
  char* argv[] = {program, script_name.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
    why = "gnuplot is not installed (apt-get install gnuplot-nox); " + script_file +
          " is ready for it";
    return false;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "gnuplot did not finish cleanly (is it installed? apt-get install gnuplot-nox)";
    return false;
  }
  return true;
}

bool plot_fit(std::string& why) {
  return run_gnuplot(kScript, why);
}

bool plot_experiments(const std::vector<std::string>& titles, std::string& why) {
  // Columns of Fit.csv: experiment, record, t_charge, V_meas, V_sim, t_discharge, V_meas,
  // V_sim. A panel selects its experiment's rows; 1/0 leaves the others out of the plot.
  std::string script = "set terminal pngcairo size 1200," +
                       std::to_string(120 + 320 * titles.size()) +
                       " font \"sans,11\"\n"
                       "set output \"Fit.png\"\n"
                       "set datafile separator \",\"\n"
                       "set multiplot layout " +
                       std::to_string(titles.size()) +
                       ",1 title \"Measured and simulated cycles, one parameter vector\"\n"
                       "set grid\nset xlabel \"time in the step / min\"\n"
                       "set ylabel \"voltage / V\"\nset key outside right\n";
  for (std::size_t e = 0; e < titles.size(); ++e) {
    const std::string k = std::to_string(e + 1);
    const std::string in = "($1==" + k + " ? ";
    script += "set title " + quoted(titles[e]) + "\n";
    script +=
        "plot \"Fit.csv\" using " + in + "$3/60 : 1/0):4 with points pt 7 ps 0.5 lc rgb " +
        "\"#1f77b4\" title \"charge, measured\", \\\n" + "     \"\" using " + in +
        "$3/60 : 1/0):5 with lines lw 2 lc rgb \"#d62728\" " + "title \"charge, simulated\", \\\n" +
        "     \"\" using " + in + "$6/60 : 1/0):7 with points pt 7 ps 0.5 lc rgb " +
        "\"#2ca02c\" title \"discharge, measured\", \\\n" + "     \"\" using " + in +
        "$6/60 : 1/0):8 with lines lw 2 lc rgb \"#9467bd\" " + "title \"discharge, simulated\"\n";
  }
  script += "unset multiplot\n";
  return run_gnuplot(script, why);
}

}  // namespace cellfit::report
