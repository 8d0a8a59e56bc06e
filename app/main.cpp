// cellfit: estimates the five parameters of a flow cell from measured cycling voltages, in
// the current working directory. Without arguments it runs the SQP estimation; with
// --least-squares the multi-start Levenberg-Marquardt fit, of one experiment or of several
// jointly, and with --design the prediction of which experiment to run next.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cellfit/fit.hpp"
#include "cellfit/run_least_squares.hpp"
#include "cellfit/safety.hpp"
#include "cellfit/series.hpp"
#include "cellfit/specified_run.hpp"

namespace {

// Printed to stderr by usage_error only. The --help output is generated by CLI11 from the
// descriptions registered in main, so a new or renamed option has to be entered in both places.
constexpr const char* kUsage =
    "usage: cellfit [--least-squares [--starts N] [--jobs N] [--seed S] [--experiment DIR ...] "
    "[--design I1,I2,...] | --series DIR ...] [--no-intervals] [--jacobian sensitivities|fd] "
    "[--idle-threads-help] "
    "[--noise V]] | --help";

int usage_error(const std::string& message) {
  std::cerr << "cellfit: " << message << "\n" << kUsage << "\n";
  return 1;
}

// The candidate currents of --design: numbers separated by commas, each finite and not 0 (no
// current charges nothing). Returns the reason when `text` is not such a list.
std::string read_currents(const std::string& text, std::vector<double>& currents) {
  // Emptied first, so a second call replaces the list instead of extending it. When a later item
  // is bad, the items before it stay in `currents`: "2,x" returns a reason and leaves {2}.
  currents.clear();
  std::size_t begin = 0;
  for (;;) {
    // Without a further comma find() gives npos, and min() turns that into the text's length,
    // which marks the last item. For "1.5,-2" the first pass has end = 3 and the item "1.5"; the
    // second starts at 4, has end = 6 = size, reads "-2" and returns.
    const std::size_t end = std::min(text.find(',', begin), text.size());
    const std::string item = text.substr(begin, end - begin);
    double value = 0.0;
    const auto [stop, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    // from_chars stops quietly at the first character it can't use, so "2A" would pass as 2
    // without the comparison of `stop` with the item's end. It also takes no leading blank or plus
    // sign, which makes "1, 2" an error. The empty item covers "1,,2" and a trailing comma.
    if (item.empty() || error != std::errc() || stop != item.data() + item.size()) {
      return "the candidate current '" + item + "' is not a number (give I1,I2,... in A)";
    }
    // from_chars accepts "inf" and "nan" as numbers, hence the separate test; -0 compares equal to
    // 0 and is refused too.
    if (!std::isfinite(value) || value == 0.0) {
      return "the candidate current " + item + " must be a finite number other than 0";
    }
    currents.push_back(value);
    if (end == text.size()) return "";
    begin = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A report lost on the way to the console ends the run with status 1, after the result files.
  cellfit::safety::ConsoleWatch console;
  if (argc <= 1) return console.finish(cellfit::run_specified_estimation());

  cellfit::LeastSquaresRun options;
  // hardware_concurrency() may return 0 when the count is unknown; max() keeps the default at one
  // thread or more.
  options.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool least_squares = false;

  CLI::App app(
      "Estimates the five parameters of a flow cell from the measured cycling voltages of the "
      "working directory.\nWithout options: the SQP estimation.",
      "cellfit");
  app.set_version_flag("--version", "cellfit 0.1.0");
  // The pointer is kept for needs(mode) on the options below: CLI11 then raises a parse error when
  // one of them is given without this flag.
  auto* mode = app.add_flag("--least-squares", least_squares,
                            "Fit by multi-start Levenberg-Marquardt on the residual vector; "
                            "also writes \"Estimation report.json\"");
  app.add_option("--starts", options.starts,
                 "Number of starts: the guess, then a Latin hypercube inside the bounds "
                 "(default 20; 1 = the guess only)")
      ->check(CLI::Range(1, cellfit::kMaxStarts))
      ->needs(mode);
  app.add_option("--jobs", options.jobs,
                 "Threads the starts run on (default: the hardware threads)")
      ->check(CLI::Range(1, 4096))
      ->needs(mode);
  // A CLI11 validator accepts by returning an empty string, and other text becomes the error
  // message. Parsing into an unsigned 64-bit value refuses "-1" and anything above 2^64 - 1, and
  // the check on `end` refuses "12x" and "1e3".
  app.add_option(
         "--seed", options.seed,
         "Seed of the starting design (default " + std::to_string(cellfit::FitOptions{}.seed) + ")")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            const bool whole = error == std::errc() && end == text.data() + text.size();
            return whole ? "" : "the seed is a whole number from 0 to 2^64 - 1, not " + text;
          },
          "UINT"))
      ->needs(mode);

  // A vector option would otherwise go on taking the arguments that follow it; with
  // allow_extra_args(false) each --experiment takes exactly one directory.
  app.add_option("--experiment", options.experiments,
                 "A directory holding one experiment's \"Voltage data.txt\" and \"Experimental "
                 "conditions.txt\"; repeat it to fit several experiments with one parameter "
                 "vector (default: the working directory is the one experiment)")
      ->allow_extra_args(false)
      ->needs(mode);
  // Unlike --experiment, one --series takes a whole list: at least one directory, with no upper
  // limit.
  auto* series =
      app.add_option("--series", options.series,
                     "Directories of cycles of one cell, each fitted on its own (each after the "
                     "first also from the estimate before); writes \"Series.csv\", a row per "
                     "cycle")
          ->expected(1, -1)
          ->needs(mode);
  bool no_intervals = false;
  app.add_flag("--no-intervals", no_intervals,
               "Skip the 95 % profile-likelihood intervals (the Gauss-Newton standard errors "
               "stay)")
      ->needs(mode);
  std::string design;
  // The validator parses into a local list only to obtain the error message; the values are stored
  // after the parse, by a second read_currents call.
  auto* design_option =
      app.add_option("--design", design,
                     "Candidate currents I1,I2,... (A) of a next experiment: predicts, local and "
                     "linearised at the estimate, the standard errors a joint fit including each "
                     "would have")
          ->check(CLI::Validator(
              [](std::string& text) -> std::string {
                std::vector<double> currents;
                return read_currents(text, currents);
              },
              "I1,I2,..."))
          ->needs(mode);
  // The exclusion by name looks the option up at once, so this line must come after --experiment
  // has been added.
  series->excludes("--experiment")->excludes(design_option);

  std::string jacobian = "sensitivities";
  app.add_option("--jacobian", jacobian,
                 "Where the fit's Jacobian comes from: sensitivities (default, one simulation "
                 "with forward sensitivities) or fd (forward differences, five simulations; "
                 "the fit as it was before)")
      ->check(CLI::IsMember({"sensitivities", "fd"}))
      ->needs(mode);
  bool idle_threads_help = false;
  app.add_flag("--idle-threads-help", idle_threads_help,
               "Threads left without a start compute the Jacobians of the starts still "
               "running (the same results; faster only on a machine with cores to spare)")
      ->needs(mode);
  double noise = 0.0;
  auto* noise_option =
      app.add_option("--noise", noise,
                     "Standard deviation of the voltage noise (V) the residuals are judged "
                     "against (default: estimated from the measured voltages)")
          ->check(CLI::PositiveNumber)
          ->needs(mode);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must precede the general one, or they would end as usage errors with status 1.
    std::cout << app.help();
    return console.finish(0);
  } catch (const CLI::CallForVersion&) {
    std::cout << "cellfit 0.1.0\n";
    return console.finish(0);
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }
  // needs(mode) checks that the flag was given, not its value: --least-squares=false satisfies it
  // and still ends here.
  if (!least_squares) return usage_error("options need --least-squares");
  // The returned reason can be dropped because the validator has already accepted this same text.
  if (!design.empty()) read_currents(design, options.design);
  options.intervals = !no_intervals;
  // IsMember admits just two values, so anything but "fd" means sensitivities.
  options.sensitivities = jacobian != "fd";
  options.idle_threads_help = idle_threads_help;
  // The count, not the value, tells whether --noise was given; otherwise options.noise keeps the
  // default of LeastSquaresRun.
  if (noise_option->count() > 0) options.noise = noise;
  if (!options.series.empty()) return console.finish(cellfit::run_series(options));
  return console.finish(cellfit::run_least_squares(options));
}
