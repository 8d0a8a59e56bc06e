/*
 * Draws the export, the steps of the cycle and the sampled records by writing a gnuplot script
 * with the data inside it and running gnuplot on it as a child process. The script must be
 * complete on disk before the child starts, and the picture gets its final name after the child
 * has ended well. A script that cannot be written throws, while a failure of gnuplot or of the
 * renaming returns false with the reason in `why`, the script staying in place.
 */
#include "prepared_plot.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "cellfit/safety.hpp"
#include "prepare_error.hpp"

extern char** environ;

namespace cellfit::prepare {
namespace {

namespace fs = std::filesystem;

// More points than a 1200-pixel-wide picture can show only make the script long.
constexpr std::size_t kMostPlottedSamples = 20000;

// A gnuplot string in single quotes, in which only a doubled quote stands for itself.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// Formats with two conversions work too, as printf ignores the surplus argument `c`.
void append_line(std::string& out, const char* format, double a, double b, double c = 0.0) {
  char line[128];
  std::snprintf(line, sizeof line, format, a, b, c);
  out += line;
}

std::string script(const fs::path& png, const Measurement& m, const Cycle& cycle,
                   const Sampling& sampling) {
  std::string s;
  s += "set terminal pngcairo size 1200,800 font \"sans,11\"\n";
  s += "set output " + quoted(png.string()) + "\n";
  // Times in minutes, currents in mA.
  s += "$export << EOD\n";
  // The added 1 keeps the stride from being zero and the points within the limit: 19999 samples
  // give 1, 50000 give 3 and so 16667 points.
  const std::size_t every = m.size() / kMostPlottedSamples + 1;
  for (std::size_t i = 0; i < m.size(); i += every) {
    append_line(s, "%.9g %.9g %.9g\n", m.time[i] / 60.0, m.voltage[i], m.current[i] * 1e3);
  }
  s += "EOD\n$records << EOD\n";
  for (std::size_t i = 0; i < sampling.charge.size(); ++i) {
    // Record times count from the step's start and may run past its end, so they are held at the
    // end: start 600 s, record at 310 s and end 900 s give 900 s, plotted at 15 min.
    const double charge_time =
        std::min(cycle.charge.start + sampling.charge_times[i], cycle.charge.end);
    const double discharge_time =
        std::min(cycle.discharge.start + sampling.discharge_times[i], cycle.discharge.end);
    // The two calls make one row of four columns, which the plot command reads as 1:2 and 3:4.
    append_line(s, "%.9g %.9g", charge_time / 60.0, sampling.charge[i]);
    append_line(s, " %.9g %.9g\n", discharge_time / 60.0, sampling.discharge[i]);
  }
  s += "EOD\n";
  const std::pair<const Step*, const char*> shaded[] = {
      {&cycle.charge, "#1f77b4"}, {&cycle.hold, "#ff7f0e"}, {&cycle.discharge, "#2ca02c"}};
  // One counter serves both loops, since gnuplot would redefine an object whose number came again:
  // the steps take 1 to 3, the rests follow from 4.
  int object = 1;
  for (const auto& [step, colour] : shaded) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "set object %d rect from %.9g, graph 0 to %.9g, graph 1 behind "
                  "fillcolor rgb \"%s\" fillstyle transparent solid 0.15 noborder\n",
                  object++, step->start / 60.0, step->end / 60.0, colour);
    s += line;
  }
  // The rests the protocol keeps, shaded grey: the model is compared with their records too.
  std::string rests;
  for (const auto& rest :
       {cycle.rest_before_charge, cycle.rest_before_discharge, cycle.rest_after_discharge}) {
    if (!rest) continue;
    char line[256];
    std::snprintf(line, sizeof line,
                  "set object %d rect from %.9g, graph 0 to %.9g, graph 1 behind "
                  "fillcolor rgb \"#7f7f7f\" fillstyle transparent solid 0.15 noborder\n",
                  object++, rest->start / 60.0, rest->end / 60.0);
    s += line;
    // Assigned, not appended, so several rests share one key entry, and without a rest there is
    // none.
    rests =
        ", \\\n     keyentry with boxes fillcolor rgb \"#7f7f7f\" fillstyle transparent "
        "solid 0.15 noborder title \"rest\"";
  }
  // The key of the shaded steps, beside the curves' key and outside the data.
  const std::string steps =
      ", \\\n     keyentry with boxes fillcolor rgb \"#1f77b4\" fillstyle transparent solid 0.15 "
      "noborder title \"charge\", \\\n"
      "     keyentry with boxes fillcolor rgb \"#ff7f0e\" fillstyle transparent solid 0.15 "
      "noborder title \"hold\", \\\n"
      "     keyentry with boxes fillcolor rgb \"#2ca02c\" fillstyle transparent solid 0.15 "
      "noborder title \"discharge\"" +
      rests + "\n";
  s +=
      R"(set multiplot layout 2,1 title "Export, steps of the cycle (charge, hold, discharge) and records"
set grid
# Equal margins keep the shaded steps of both panels aligned; the offsets keep a constant
# current off the frame.
set lmargin 10
set rmargin 24
set offsets 0, 0, graph 0.05, graph 0.05
set xlabel "time / min"
set ylabel "voltage / V"
set key outside right top vertical
plot $export using 1:2 with lines lw 1.5 lc rgb "#444444" title "export", \
     $records using 1:2 with points pt 7 ps 0.5 lc rgb "#d62728" title "charge records", \
     $records using 3:4 with points pt 7 ps 0.5 lc rgb "#9467bd" title "discharge records")";
  // The text above stops inside its plot command; `steps` continues it with a comma and a
  // backslash and ends it with a newline. The same string can therefore extend the second plot as
  // well.
  s += steps;
  s += R"(set ylabel "current / mA"
plot $export using 1:3 with lines lw 1.5 lc rgb "#444444" title "export")";
  s += steps + "unset multiplot\n";
  return s;
}

}  // namespace

bool plot_prepared(const fs::path& dir, const Measurement& m, const Cycle& cycle,
                   const Sampling& sampling, std::string& why) {
  const fs::path script_file = dir / "Prepared.gp";
  const fs::path png = dir / "Prepared.png";
  // gnuplot draws into a name of its own, renamed into place once it has finished.
  fs::path partial = png;
  partial += ".partial";
  std::error_code error;
  // Should this fail, the script gets the path as given, which still resolves because the child
  // inherits the working directory.
  const fs::path absolute_partial = fs::absolute(partial, error);
  try {
    for (const std::string& warning : cellfit::safety::write_file_atomically(
             script_file, script(error ? partial : absolute_partial, m, cycle, sampling))) {
      std::cerr << "warning: " << warning << "\n";
    }
  } catch (const cellfit::safety::RunError& failure) {
    throw PrepareError(failure.what());
  }

  // No shell: gnuplot is found on PATH and gets the script's name as its only argument.
  std::string program = "gnuplot";
  std::string script_name = script_file.string();
  // argv takes pointers to writable characters, hence the two named strings, which must outlive
  // the spawn call.
  char* argv[] = {program.data(), script_name.data(), nullptr};
  pid_t pid = 0;
  // A missing program may also show up later, as a child that exits with 127; the status check
  // below handles that case.
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    why = "gnuplot is not installed (apt-get install gnuplot-nox); " + script_file.string() +
          " is ready for it";
    return false;
  }
  int status = 0;
  // waitpid must run first, as it fills `status`. An end by signal, a non-zero exit code or a
  // missing picture all count as failure, and a Prepared.png from an earlier run is left alone.
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !fs::exists(partial, error)) {
    fs::remove(partial, error);
    why = "gnuplot did not finish cleanly; " + script_file.string() + " is kept";
    return false;
  }
  // Both names are in the same directory, so the rename replaces an older picture in one step. The
  // call also clears `error` on success, so no earlier value reaches the test below.
  fs::rename(partial, png, error);
  if (error) {
    why = "cannot rename " + partial.string() + " to " + png.string() + ": " + error.message();
    return false;
  }
  return true;
}

}  // namespace cellfit::prepare
