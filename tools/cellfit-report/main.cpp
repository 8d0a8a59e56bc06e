// cellfit-report: run in a working directory after cellfit, a view of its result. Shows the
// fit's statistics, intervals, verdicts and diagnostics as "Estimation report.json" holds them
// (or, after plain cellfit, as the least-squares assessment gives them at its estimate), writes
// "Fit.csv" (measured against simulated voltages of every step, and the hold current), its
// gnuplot script "Fit.gp" and, with gnuplot, "Fit.png" (fit_view.hpp).
//
// cellfit-report --experiment DIR [--experiment DIR ...] does the same for a joint fit of
// several experiments (cellfit --least-squares with the same options).
//
// cellfit-report --series, after cellfit --least-squares --series, plots "Series.csv": each
// parameter against the cycle number, with error bars (series_report.hpp).
//
// Every output is written as one set, never through a link at its name, with the working
// directory's lock held; an input error or an output that cannot be written ends with exit
// status 1 and no file written.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cellfit/safety.hpp"
#include "fit_plot.hpp"
#include "fit_view.hpp"
#include "series_report.hpp"

namespace {

constexpr const char* kUsage =
    "usage: cellfit-report [--experiment DIR ... | --series] [--format png,svg,pdf] | --help | "
    "--version";

// The formats of --format: a comma list of png, svg and pdf, each once. Returns the reason
// when `text` is not such a list.
std::string read_formats(const std::string& text, std::vector<std::string>& formats) {
  formats.clear();
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(text.find(',', begin), text.size());
    const std::string item = text.substr(begin, end - begin);
    bool known = false;
    for (const char* format : cellfit::report::kFormats) known = known || item == format;
    if (!known) return "--format: '" + item + "' is not png, svg or pdf";
    for (const std::string& f : formats) {
      if (f == item) return "--format: " + item + " is given twice";
    }
    formats.push_back(item);
    if (end == text.size()) return "";
    begin = end + 1;
  }
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "cellfit-report: %s\n%s\n", message.c_str(), kUsage);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A report lost on the way to the console ends with status 1, after the outputs.
  cellfit::safety::ConsoleWatch console;
  std::vector<std::string> experiments;
  std::vector<std::string> formats = {"png"};
  bool series = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::printf(
          "Shows the result of the fit in the working directory (\"Estimation report.json\", or "
          "after plain cellfit the least-squares assessment at the estimate of \"Estimated "
          "parameters.csv\"), and writes Fit.csv, Fit.gp and, with gnuplot, Fit.png: the "
          "measured against the simulated cycle.\n%s\n"
          "  --experiment DIR  an experiment of a joint fit (cellfit --least-squares "
          "--experiment DIR ...); repeat it for each\n"
          "  --format LIST     the figures as png (the default), svg or pdf, or several: "
          "--format png,pdf writes Fit.png and Fit.pdf; vector figures are 7 in wide\n"
          "  --series          plot Series.csv of cellfit --least-squares --series: each "
          "parameter against the cycle number (Series.png)\n",
          kUsage);
      return console.finish(0);
    }
    if (argument == "--version") {
      std::printf("cellfit-report %s\n", CELLFIT_VERSION);
      return 0;
    }
    if (argument == "--format") {
      if (i + 1 == argc) return usage_error("--format needs a list: png, svg, pdf");
      if (const std::string why = read_formats(argv[++i], formats); !why.empty()) {
        return usage_error(why);
      }
    } else if (argument == "--experiment" && !series) {
      if (i + 1 == argc) return usage_error("--experiment needs a directory");
      experiments.emplace_back(argv[++i]);
    } else if (argument == "--series" && experiments.empty()) {
      series = true;
    } else {
      return usage_error("unexpected argument " + argument);
    }
  }
  try {
    const cellfit::safety::TerminationCleanup cleanup;
    const cellfit::safety::RunLock lock(".", "cellfit-report");
    return console.finish(series ? cellfit::report::series_report(formats)
                                 : cellfit::report::fit_view(experiments, formats));
  } catch (const std::invalid_argument& error) {
    std::printf("Fatal input error: %s\n", error.what());
  } catch (const cellfit::safety::RunError& error) {
    std::printf("%s\n", error.what());
  }
  return console.finish(1);
}
