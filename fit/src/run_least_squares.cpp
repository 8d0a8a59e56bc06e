#include "cellfit/run_least_squares.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cellfit/fit.hpp"
#include "cellfit/least_squares/problem.hpp"
#include "cellfit/report.hpp"
#include "cellfit/safety.hpp"
#include "cellfit/textio.hpp"
#include "experiments.hpp"
#include "run_options.hpp"

namespace cellfit {
namespace {

constexpr const char* kResultFile = "Estimated parameters.csv";
constexpr const char* kReportFile = "Estimation report.json";

// One line, handed to the console with its end in one piece: a console that writes by line
// (console_by_line) writes it at once.
void say(const std::string& line) {
  textio::console() << line + '\n';
}

int run(const LeastSquaresRun& arguments, const std::string& lock_warning) {
  // Read: the inputs checked as the specified run checks them, and its notices printed.
  std::vector<std::string> notices;
  if (!lock_warning.empty()) notices.push_back(lock_warning);
  const least_squares::Problem problem =
      least_squares::read_problem(notices, arguments.experiments);
  for (const std::string& line : notices) {
    textio::free_format_write(textio::console(), {std::string_view(line)});
  }
  std::vector<Experiment> experiments;
  for (const auto& experiment : problem.experiments) {
    experiments.push_back(detail::to_experiment(experiment));
  }

  // Fit, with a console line once the guess simulates and one per finished start.
  FitOptions options = detail::fit_options(problem, arguments);
  options.started = [&options] {
    say(banner_line(options));
    safety::set_interruption_progress(0, options.starts);
  };
  options.starts_replaced = [&options](int replaced, int failing, int tried) {
    say(replaced_starts_line(options.starts - 1, replaced, failing, tried));
  };
  options.start_finished = [&options](int index, const StartOutcome& outcome) {
    say(start_line(index, outcome));
    safety::set_interruption_progress(index + 1, options.starts);
  };
  FitResult result;
  try {
    result = fit(experiments, options);
  } catch (const std::invalid_argument& error) {
    // The inputs were checked as read, so this is the guess at which a cycle fails.
    throw safety::RunError(error.what());
  }

  // The warnings among the notices printed before the banner belong to the result too: the
  // reading moved the guess onto its bounds before the fit saw it, and the lock is the run's.
  std::vector<Warning> input;
  if (!lock_warning.empty()) input.push_back({"directory_not_locked", lock_warning});
  for (const std::string& line : notices) {
    if (line.rfind("guess.txt: ", 0) == 0) input.push_back({"guess_moved", line});
    // The reading's warning of a number that a decimal comma split in two.
    if (line.find("has a decimal comma") != std::string::npos) {
      input.push_back({"decimal_comma", line});
    }
  }
  result.warnings.insert(result.warnings.begin(), input.begin(), input.end());

  // Present, then write: both files are made as text first, so that nothing can fail after
  // the first of them is replaced.
  print_report(textio::console(), result,
               {.experiment_table = !arguments.experiments.empty(), .input_warnings = false});
  const std::string result_text = result_file_text(result);
  const std::string report_text = json_report(result);
  // A signal from here on no longer says that the result files are unchanged: one held back
  // while the files are renamed arrives when they are this run's.
  safety::set_interruption_progress(0, 0);
  // The two are replaced as one set: both new, or both as they were.
  const safety::WriteWarnings warnings =
      safety::write_files_atomically({{kResultFile, result_text}, {kReportFile, report_text}});
  char timing[64];
  std::snprintf(timing, sizeof timing, "%.3g s", result.seconds);
  say("");
  say("Wrote \"" + std::string(kResultFile) + "\" and \"" + kReportFile + "\" (" +
      std::to_string(result.simulations) + " simulations, " + timing + ")");
  for (const std::string& warning : warnings) say("Warning: " + warning);
  if (!result.converged) return 2;
  return result.gross_misfit ? 3 : 0;
}

}  // namespace

RunInputs read_run_inputs(const std::vector<std::string>& experiment_directories) {
  RunInputs inputs;
  try {
    const least_squares::Problem problem =
        least_squares::read_problem(inputs.notices, experiment_directories);
    for (const auto& experiment : problem.experiments) {
      inputs.experiments.push_back(detail::to_experiment(experiment));
    }
    inputs.options = detail::fit_options(problem, LeastSquaresRun{});
    inputs.options.integrator_messages = false;
  } catch (const textio::FatalInputError& error) {
    throw std::invalid_argument(error.what());
  }
  return inputs;
}

int run_least_squares(const LeastSquaresRun& options) {
  // Each console line goes out when it is complete, also into a pipe or a file: a run of many
  // starts shows its progress, and a signal never cuts a line.
  safety::console_by_line();
  return estimation::run_in_working_directory(
      [&](const std::string& lock_warning) { return run(options, lock_warning); });
}

}  // namespace cellfit
