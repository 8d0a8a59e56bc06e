/*
 * Reads the input files of a fit into a Problem, refuses one that cannot be simulated at its
 * guess, and turns parameter points into residuals, Jacobians and the fit criterion. One path
 * builds a single problem that fits several experiments together, the other a separate problem per
 * directory of a series. Notices are appended to the caller's list as the reading goes on, while
 * unusable input ends in an exception. The residual vector is the shared layout: experiments
 * follow one another in the order of problem.experiments, and criterion_of and experiment_fit walk
 * it with the same counts that ResidualModel uses to write it.
 */
#include "cellfit/least_squares/problem.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cellfit/estimation/protocol_file.hpp"
#include "cellfit/least_squares/input_messages.hpp"
#include "cellfit/safety.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::least_squares {

// Summed afresh at each call, so it follows experiments added later; a problem without experiments
// gives 0.
int Problem::residual_count() const {
  int count = 0;
  for (const auto& e : experiments) count += estimation::residual_count(e);
  return count;
}

namespace fs = std::filesystem;

namespace {

// The file is named with its directory in front, so that notices from several experiments can be
// told apart. An experiment without a protocol adds nothing.
void add_protocol_notices(const estimation::Experiment& experiment,
                          std::vector<std::string>& notices) {
  if (!experiment.protocol) return;
  const std::string file = (fs::path(experiment.directory) / estimation::kProtocolFile).string();
  for (std::string& line : estimation::protocol_notices(*experiment.protocol, file)) {
    notices.push_back(std::move(line));
  }
}

}  // namespace

estimation::Experiment read_experiment_directory(const std::string& directory,
                                                 std::vector<std::string>& notices) {
  // With an error_code the query does not throw: a path that cannot be looked up comes back as a
  // status, and both refusals below can name the directory in a FatalInputError.
  std::error_code error;
  const fs::file_status status = fs::status(directory, error);
  if (!fs::exists(status)) {
    throw textio::FatalInputError("the experiment directory " + directory + " does not exist");
  }
  if (!fs::is_directory(status)) {
    throw textio::FatalInputError("the experiment directory " + directory + " is not a directory");
  }
  estimation::Experiment experiment;
  experiment.directory = directory;
  std::string padding;
  // The voltage data come first, because the record count left in ndata is passed to the reading
  // of the conditions.
  try {
    padding = estimation::read_voltage_data(directory, experiment.ndata, experiment.measured);
    experiment.conditions = cellmodel::read_experiment_conditions(directory, experiment.ndata);
    experiment.protocol = estimation::read_protocol_file(directory);
  } catch (const textio::FatalInputError& refused) {
    std::vector<std::string> files;
    for (const char* name :
         {"Voltage data.txt", cellmodel::kExperimentConditionsFile, estimation::kProtocolFile}) {
      files.push_back((fs::path(directory) / name).string());
    }
    // When called from read_problem or read_series_cycle, this exception meets their catch blocks
    // too, so its text goes through user_level_input_error a second time.
    throw textio::FatalInputError(user_level_input_error(refused.what(), files));
  }
  // Appended after all three files have been read, so a refused directory leaves no notices of its
  // own behind.
  if (!padding.empty()) notices.push_back(std::move(padding));
  add_protocol_notices(experiment, notices);
  return experiment;
}

namespace {

// Two names of one directory would count its measurement twice.
void refuse_repeated_directories(const std::vector<std::string>& directories) {
  // The key is the canonical path, with links and dots resolved; the value is the name as given.
  // "a" and "./a" therefore meet at one key, and the message can quote both spellings.
  std::map<fs::path, std::string> seen;
  for (const std::string& directory : directories) {
    std::error_code error;
    fs::path canonical = fs::canonical(directory, error);
    if (error) continue;  // reported when its files are read
    const auto [at, inserted] = seen.emplace(canonical, directory);
    if (!inserted) {
      throw textio::FatalInputError("the experiment directories " + at->second + " and " +
                                    directory + " are the same directory (" + canonical.string() +
                                    "); each experiment is given once");
    }
  }
}

}  // namespace

namespace {

// An empty list means one experiment in the working directory. Otherwise each directory adds one
// experiment, while the bounds, the guess and the integrator settings are read once and hold for
// all of them.
Problem read_problem_files(std::vector<std::string>& notices,
                           const std::vector<std::string>& experiment_directories) {
  Problem problem;
  int nb = 0;
  if (experiment_directories.empty()) {
    // The specified run's files and order.
    estimation::Experiment experiment;
    // The first file refused throws, so this order decides which one is reported when several are
    // faulty.
    std::string padding = estimation::read_voltage_data(experiment.ndata, experiment.measured);
    estimation::read_bounds(nb, problem.lower, problem.upper);
    estimation::read_guess(nb, problem.guess);
    problem.settings = cellmodel::read_integrator_settings();
    experiment.conditions = cellmodel::read_experiment_conditions(experiment.ndata);
    experiment.protocol = estimation::read_protocol_file(".");
    // Copied, not moved: the protocol of the local experiment is still needed for the notices
    // below.
    problem.experiments.push_back(experiment);
    if (!padding.empty()) notices.push_back(std::move(padding));
    if (experiment.protocol) {
      for (std::string& line :
           estimation::protocol_notices(*experiment.protocol, estimation::kProtocolFile)) {
        notices.push_back(std::move(line));
      }
    }
  } else {
    // Done before any file is read, so a directory given twice is reported ahead of faults in the
    // files.
    refuse_repeated_directories(experiment_directories);
    estimation::read_bounds(nb, problem.lower, problem.upper);
    estimation::read_guess(nb, problem.guess);
    problem.settings = cellmodel::read_integrator_settings();
    problem.experiments.reserve(experiment_directories.size());
    for (const std::string& directory : experiment_directories) {
      problem.experiments.push_back(read_experiment_directory(directory, notices));
    }
  }

  // Needs both the bounds and the guess, so it follows the two branches that read them.
  for (std::string& line :
       estimation::clip_guess_to_bounds(nb, problem.guess, problem.lower, problem.upper)) {
    notices.push_back(std::move(line));
  }
  if (std::string warning = cellmodel::tolerance_warning(problem.settings); !warning.empty()) {
    notices.push_back(std::move(warning));
  }
  return problem;
}

// The input files of a run, as the reading names them in its reports.
std::vector<std::string> input_files(const std::vector<std::string>& experiment_directories) {
  // The first three are relative to the working directory; the files in own are listed once per
  // directory. Two directories give 3 + 2 * 3 = 9 names, an empty list gives 3 + 3 = 6.
  std::vector<std::string> files = {"bounds.txt", "guess.txt", cellmodel::kDaeInputFile};
  const char* own[] = {"Voltage data.txt", cellmodel::kExperimentConditionsFile,
                       estimation::kProtocolFile};
  if (experiment_directories.empty()) {
    files.insert(files.end(), std::begin(own), std::end(own));
  }
  for (const std::string& directory : experiment_directories) {
    for (const char* name : own) files.push_back((fs::path(directory) / name).string());
  }
  return files;
}

}  // namespace

// A FatalInputError keeps its type on the way out, but its text is reworded with the list of input
// files. Notices gathered before a failure stay in the caller's list.
Problem read_problem(std::vector<std::string>& notices,
                     const std::vector<std::string>& experiment_directories) {
  const std::vector<std::string> files = input_files(experiment_directories);
  Problem problem;
  try {
    problem = read_problem_files(notices, experiment_directories);
  } catch (const textio::FatalInputError& error) {
    throw textio::FatalInputError(user_level_input_error(error.what(), files));
  }
  // Read without an error, a decimal comma still reads as two numbers: a value cut short, or
  // the records shifted.
  for (const std::string& file : files) {
    if (std::string line = decimal_comma_warning(file, find_decimal_commas(file)); !line.empty()) {
      notices.push_back(std::move(line));
    }
  }
  return problem;
}

namespace {

// The model's cell: a cycle of charge to 1.7 V and discharge to 0.8 V at tens of mA, with E0
// within 1.0 to 1.6 V. Far outside that a cycle does not fail for a bad guess but for a
// measurement the model does not describe: a current in mA written in A, or another
// chemistry's voltages.
constexpr double kHighestModelVoltage = 2.0;  // V

// Four significant digits: 2.34567 becomes "2.346". Even a text such as "-1.235e+308" takes 11
// characters, well within the buffer.
std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// The likely cause of a cycle that fails at the guess, from the experiment's own values, or
// empty when none of them stands out.
std::string likely_cause(const estimation::Experiment& experiment,
                         const estimation::CycleFailure& failure) {
  // The checks run in order and the first that applies is the answer, so a current out of scale is
  // named before a high voltage, and both before the integrator's code.
  if (std::string cause = estimation::current_beyond_model_scale(experiment.conditions.current);
      !cause.empty()) {
    return cause;
  }
  double highest = 0.0;
  for (int i = 0; i < experiment.ndata; ++i) {
    highest =
        std::max({highest, experiment.measured.record[i][0], experiment.measured.record[i][1]});
  }
  // The protocol's end voltage can lie above what was recorded: with records up to 1.6 V and an
  // end voltage of 4.2 V, the text below names 4.2 V.
  if (experiment.protocol) highest = std::max(highest, experiment.protocol->charge_end_voltage);
  if (highest > kHighestModelVoltage) {
    return "the cycle reaches " + number_text(highest) +
           " V, outside the voltage window of the model's cell (about 0.8 to 1.7 V): a cell the "
           "model does not describe";
  }
  if (failure.idid == -1) {
    return "the step took 500 integrator steps without reaching its next output, so the "
           "current or the guess is far from what the model's cell can follow";
  }
  return "";
}

}  // namespace

namespace {

// Where a cycle of a series reads one of its shared inputs: its own directory's file, else
// the working directory's.
fs::path series_input(const std::string& directory, const char* name,
                      std::vector<std::string>& from_working_directory) {
  const fs::path own = fs::path(directory) / name;
  std::error_code error;
  // symlink_status looks at the name itself, not at its target. A dangling link in the cycle's
  // directory counts as present and is chosen, so the working directory's file does not quietly
  // take its place.
  if (fs::exists(fs::symlink_status(own, error))) return own;
  if (fs::exists(fs::symlink_status(name, error))) {
    from_working_directory.push_back(name);
    return name;
  }
  throw textio::FatalInputError(
      directory + ": there is no " + name + " in it, nor in the working directory " +
      fs::current_path(error).string() +
      "; each cycle of a series is fitted with the bounds.txt, guess.txt and daeinput.txt of "
      "its own directory, and takes any of them its directory lacks from the working "
      "directory");
}

// Three names give "a, b and c", two give "a and b", and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text;
}

Problem read_series_cycle(const std::string& directory, std::vector<std::string>& notices) {
  Problem problem;
  std::vector<std::string> shared;
  // The three inputs are located outside the try block: the message of series_input already names
  // the directory and the file, and goes out without rewording.
  const fs::path bounds = series_input(directory, "bounds.txt", shared);
  const fs::path guess = series_input(directory, "guess.txt", shared);
  const fs::path tolerances = series_input(directory, cellmodel::kDaeInputFile, shared);
  // These are the paths actually chosen, so a message or warning points at the file that was read,
  // whether the cycle's own or the shared one.
  const std::vector<std::string> files = {bounds.string(), guess.string(), tolerances.string()};
  try {
    problem.experiments.push_back(read_experiment_directory(directory, notices));
    int nb = 0;
    estimation::read_bounds(bounds, nb, problem.lower, problem.upper);
    estimation::read_guess(guess, nb, problem.guess);
    problem.settings = cellmodel::read_integrator_settings(tolerances);
    if (!shared.empty()) {
      notices.push_back(directory + ": " + joined(shared) + " of the working directory (" +
                        "the cycle's directory has " + (shared.size() == 1 ? "none" : "neither") +
                        ")");
    }
    for (std::string& line : estimation::clip_guess_to_bounds(nb, problem.guess, problem.lower,
                                                              problem.upper, guess.string())) {
      notices.push_back(std::move(line));
    }
  } catch (const textio::FatalInputError& error) {
    throw textio::FatalInputError(user_level_input_error(error.what(), files));
  }
  for (const std::string& file : files) {
    if (std::string line = decimal_comma_warning(file, find_decimal_commas(file)); !line.empty()) {
      notices.push_back(std::move(line));
    }
  }
  if (std::string warning = cellmodel::tolerance_warning(problem.settings); !warning.empty()) {
    // Each cycle of a series has its own settings, so the warning names the directory; the joint
    // fit has one set and needs no prefix.
    notices.push_back(directory + ": " + std::move(warning));
  }
  return problem;
}

}  // namespace

// Gives one problem with one experiment per directory, in the order given. The first cycle that
// cannot be read ends the whole reading.
std::vector<Problem> read_series(std::vector<std::string>& notices,
                                 const std::vector<std::string>& directories) {
  refuse_repeated_directories(directories);
  std::vector<Problem> problems;
  problems.reserve(directories.size());
  for (const std::string& directory : directories) {
    problems.push_back(read_series_cycle(directory, notices));
  }
  return problems;
}

// Step 0 marks a failure without a step to name, so it returns before protocol_step_name is asked.
// The text is a fragment without a full stop, because check_guess builds its sentence around it.
std::string step_failure_text(const estimation::CycleFailure& failure) {
  if (failure.step == 0) return "a step stored no output";
  return "step " + std::to_string(failure.step) + " (" +
         cellmodel::protocol_step_name(failure.step) + ") failed with integrator code " +
         std::to_string(failure.idid);
}

// Simulates each experiment at the guess in turn and throws safety::RunError at the first that
// fails, so returning means that every cycle could be simulated. The residuals themselves are not
// used.
void check_guess(const Problem& problem, bool console_messages) {
  std::vector<double> r;
  for (const auto& experiment : problem.experiments) {
    estimation::CycleEvaluator evaluator(problem.settings, experiment);
    evaluator.set_console_messages(console_messages);
    // The same setting as in ResidualModel, so the guess is judged by the rule that the fit
    // applies to its trial points.
    evaluator.continue_past_step_limit(true);
    r.resize(static_cast<std::size_t>(evaluator.residual_count()));
    if (evaluator.residuals(problem.guess, r.data())) continue;

    // The working directory as the one experiment is the specified run's case: no name.
    const bool unnamed = experiment.directory == "." || experiment.directory.empty();
    // Empty for the working directory, which also keeps the conditions file out of the closing
    // advice.
    const std::string which = unnamed ? "" : " of experiment " + experiment.directory;
    std::string report = "The cycle" + which + " cannot be simulated at the guess of guess.txt, " +
                         "so there is nothing to fit from: ";
    const estimation::CycleFailure& failure = evaluator.last_failure();
    report += step_failure_text(failure);
    // A time of 12.5 reads "at t = 12.5 s of the step" and a time of 0 "at its start"; with step 0
    // there is no step to which a time could belong.
    if (failure.step != 0) {
      report += failure.time > 0.0 ? " at t = " + number_text(failure.time) + " s of the step"
                                   : " at its start";
    }
    if (const std::string cause = likely_cause(experiment, failure); !cause.empty()) {
      report += ". Likely cause: " + cause;
    }
    std::string check = std::string("the tolerances of ") + cellmodel::kDaeInputFile;
    if (!which.empty()) {
      check += " and " +
               (std::filesystem::path(experiment.directory) / cellmodel::kExperimentConditionsFile)
                   .string();
    }
    throw safety::RunError(report + ". Check the guess and " + check + ".");
  }
}

// A single experiment with a protocol rules out sensitivities for the whole problem, so a
// ResidualModel has sensitivity evaluators for all its experiments or for none.
bool sensitivities_apply(const Problem& problem) {
  for (const auto& e : problem.experiments) {
    if (e.protocol) return false;
  }
  return true;
}

ResidualModel::ResidualModel(const Problem& problem, bool sensitivities) {
  evaluators_.reserve(problem.experiments.size());
  // If sensitivities are asked for but do not apply, jacobians_ stays empty without an error and
  // residuals_and_jacobian has nothing to run. Callers check sensitivities_apply first, as
  // run_starts does.
  if (sensitivities && sensitivities_apply(problem)) {
    jacobians_.reserve(problem.experiments.size());
    for (const auto& e : problem.experiments) {
      jacobians_.emplace_back(problem.settings, e);
      jacobians_.back().continue_past_step_limit(true);
    }
  }
  // Built with or without sensitivities, because residuals() runs on these evaluators and count_
  // is summed from them.
  for (const auto& e : problem.experiments) {
    evaluators_.emplace_back(problem.settings, e);
    // Trial points where the cycle fails are part of the search: the fit reports them as
    // unsuccessful steps, not as console lines from many threads at once.
    evaluators_.back().set_console_messages(false);
    // A call that spent its 500 steps has not failed: it is continued within a budget.
    evaluators_.back().continue_past_step_limit(true);
    count_ += evaluators_.back().residual_count();
  }
}

// Each evaluator fills its own block and r moves on by that length. The first failing cycle ends
// the loop: if the second of three fails, the third block still holds whatever was there before,
// so r is not to be used after false.
bool ResidualModel::residuals(const double* x, double* r) {
  for (auto& evaluator : evaluators_) {
    if (!evaluator.residuals(x, r)) return false;
    r += evaluator.residual_count();
  }
  return true;
}

// Already includes the sensitivity cycles; adding sensitivity_simulations() to it would count them
// twice.
long ResidualModel::simulations() const {
  long total = sensitivity_simulations();
  for (const auto& evaluator : evaluators_) total += evaluator.simulations();
  return total;
}

// There are two separate outcomes: false means a cycle failed, while true with jacobian_valid
// false means the residuals stand but the derivatives do not. After false, jacobian_valid may
// still be true, so the return value has to be checked as well.
bool ResidualModel::residuals_and_jacobian(const double* x, double* r, double* jacobian,
                                           bool& jacobian_valid) {
  jacobian_valid = true;
  for (auto& cycle : jacobians_) {
    bool valid = false;
    if (!cycle.residuals_and_jacobian(x, r, jacobian, valid)) return false;
    // One invalid block spoils the whole Jacobian, yet the loop goes on because the residuals of
    // the later experiments are still wanted.
    jacobian_valid = jacobian_valid && valid;
    r += cycle.residual_count();
    // Rows follow the residuals, with kParameterCount values in each: after 200 residuals the next
    // block starts 200 * kParameterCount values further on. The cast makes the product in
    // ptrdiff_t, not in int.
    jacobian += static_cast<std::ptrdiff_t>(cycle.residual_count()) * kParameterCount;
  }
  return true;
}

long ResidualModel::sensitivity_simulations() const {
  long total = 0;
  for (const auto& cycle : jacobians_) total += cycle.simulations();
  return total;
}

double criterion_of(const Problem& problem, const double* r) {
  double total = 0.0;
  int count = 0;
  for (const auto& e : problem.experiments) {
    const double* charge = r + count;
    const double* discharge = charge + e.ndata;
    double sum = 0.0;
    for (int i = 0; i < e.ndata; ++i) {
      // Floating-point addition is not associative, so regrouping these terms could change the
      // last digits of the criterion.
      sum = charge[i] * charge[i] + sum + discharge[i] * discharge[i];
    }
    // The records of the rests follow.
    const int residuals = estimation::residual_count(e);
    // charge still points at the start of the experiment's block. With ndata 50, the charge is at
    // 0 to 49, the discharge at 50 to 99 and the rests from 100 on.
    for (int i = 2 * e.ndata; i < residuals; ++i) sum += charge[i] * charge[i];
    total += sum;
    count += residuals;
  }
  // The divisor takes off every parameter, fixed ones included, as basin_at does for its variance.
  // It needs more residuals than parameters; with equal counts it would be 0.
  return total / static_cast<double>(count - kParameterCount);
}

// Takes the residual vector of the whole problem and skips the blocks before experiment e. The
// means divide by the number of records, without taking off parameters as criterion_of does, and
// ndata has to be above 0.
ExperimentFit experiment_fit(const Problem& problem, int e, const double* r) {
  int offset = 0;
  for (int k = 0; k < e; ++k) {
    offset += estimation::residual_count(problem.experiments[static_cast<std::size_t>(k)]);
  }
  const estimation::Experiment& experiment = problem.experiments[static_cast<std::size_t>(e)];
  const int ndata = experiment.ndata;
  const int residuals = estimation::residual_count(experiment);
  double charge = 0.0;
  double discharge = 0.0;
  double rests = 0.0;
  for (int i = 0; i < ndata; ++i) {
    charge += r[offset + i] * r[offset + i];
    discharge += r[offset + ndata + i] * r[offset + ndata + i];
  }
  for (int i = 2 * ndata; i < residuals; ++i) rests += r[offset + i] * r[offset + i];
  const int rest_records = residuals - 2 * ndata;
  // Filled by position, so the order must match the fields of ExperimentFit. With ndata 50, no
  // rests and sums of 0.02 and 0.08, the values are 0.02, 0.04 and about 0.032 overall. Without
  // rest records the fourth is set to 0, where 0.0 / 0 would give NaN.
  return {std::sqrt(charge / ndata), std::sqrt(discharge / ndata),
          std::sqrt((charge + discharge + rests) / residuals),
          rest_records > 0 ? std::sqrt(rests / rest_records) : 0.0, rest_records};
}

// Leaves out experiment e, so that a poor fit does not raise the measure it is held against. For
// 1, 2, 9, 4 and e = 2 the others are 1, 2, 4 and the median is 2; without others the result is
// NaN.
double median_of_others(const std::vector<double>& rmse, int e) {
  std::vector<double> others;
  for (std::size_t k = 0; k < rmse.size(); ++k) {
    if (k != static_cast<std::size_t>(e)) others.push_back(rmse[k]);
  }
  if (others.empty()) return std::nan("");
  std::sort(others.begin(), others.end());
  const std::size_t m = others.size();
  // An even count averages the two middle values: 1, 2, 4, 9 give 0.5 * (2 + 4) = 3.
  return m % 2 == 1 ? others[m / 2] : 0.5 * (others[m / 2 - 1] + others[m / 2]);
}

std::vector<int> far_above_others(const std::vector<double>& rmse) {
  std::vector<int> far;
  if (rmse.size() < 2) return far;
  for (std::size_t e = 0; e < rmse.size(); ++e) {
    const double median = median_of_others(rmse, static_cast<int>(e));
    // Both tests must hold: the factor alone would flag an experiment among very good fits, where
    // a small difference is already a large ratio. With 0.01, 0.01 and 0.05, the last is held
    // against kFarAboveFactor * 0.01 and against the floor.
    if (rmse[e] > kFarAboveFloor && rmse[e] > kFarAboveFactor * median) {
      far.push_back(static_cast<int>(e));
    }
  }
  return far;
}

}  // namespace cellfit::least_squares
