// The least-squares problem: one parameter vector shared by a list of experiments, whose
// residual vectors are concatenated in the order of the list.
#pragma once

#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/estimation/cycle_evaluator.hpp"
#include "cellfit/estimation/cycle_jacobian.hpp"

namespace cellfit::least_squares {

inline constexpr int kParameterCount = estimation::kParameterCount;

struct Problem {
  cellmodel::IntegratorSettings settings;
  std::vector<estimation::Experiment> experiments;
  double lower[kParameterCount] = {};
  double upper[kParameterCount] = {};
  double guess[kParameterCount] = {};

  // A zero-width bound interval freezes the parameter at its bound.
  bool fixed(int j) const { return lower[j] == upper[j]; }
  int residual_count() const;  // over all experiments
};

// The problem of a run in the working directory, read and checked as the specified run reads
// its files. Without experiment directories the working directory is the one experiment and
// holds all five files. With them, the working directory holds "bounds.txt", "guess.txt" and
// "daeinput.txt", and each directory, in the order given, one experiment's
// "Voltage data.txt" and "Experimental conditions.txt"; its reports name the path
// directory/file. Each experiment's "Protocol.txt", where there is one, makes its cycle the
// measured one (estimation::read_protocol_file; its errors propagate). A guess outside its bounds
// is moved onto the nearer one. Appends to `notices` the console lines the specified run prints
// before its banner, in its order: the zero padding (per experiment), each guess moved, the
// tolerance warning; then a warning per input file with a decimal comma (decimal_comma_warning).
// Throws textio::FatalInputError naming the file and the value, a directory that is missing or
// no directory, or two directories that are the same one, in the user's words
// (user_level_input_error: the directory of a file that cannot be opened, no unit numbers, a
// decimal comma as the likely cause).
Problem read_problem(std::vector<std::string>& notices,
                     const std::vector<std::string>& experiment_directories = {});

// The problems of a series of cycles, one per directory in the order given, each holding its
// one experiment. Each cycle is fitted with the "bounds.txt", "guess.txt" and "daeinput.txt"
// of its own directory (cellfit-prepare writes them there), and each of these the directory
// lacks with the working directory's; reports of a file in a cycle's directory name the path
// directory/file. Appends to `notices` the lines of read_problem, each naming its cycle, and
// one per cycle that takes a file from the working directory. Throws textio::FatalInputError
// as read_problem does, and naming the directory, the working directory and the rule when
// neither holds one of the three.
std::vector<Problem> read_series(std::vector<std::string>& notices,
                                 const std::vector<std::string>& directories);

// The experiment in `directory`: its "Voltage data.txt" and "Experimental conditions.txt",
// read and checked as read_problem reads them; the zero-padding notice, if any, is appended
// to `notices`. Throws textio::FatalInputError naming the file and the value, or a directory
// that is missing or no directory, in the words of read_problem.
estimation::Experiment read_experiment_directory(const std::string& directory,
                                                 std::vector<std::string>& notices);

// Whether the Jacobian can come from cycles with forward sensitivities: those simulate the
// specified cycle, so an experiment with a protocol (its measured cycle, its rests) takes the
// Jacobian by forward differences instead, and with it the whole problem.
bool sensitivities_apply(const Problem& problem);

// What failed in a cycle, as the reports of a cycle that cannot be simulated say it: "step N
// (its name) failed with integrator code C", or "a step stored no output" when no step failed
// (step 0).
std::string step_failure_text(const estimation::CycleFailure& failure);

// Throws safety::RunError when the cycle of an experiment cannot be simulated at the
// guess (every point near it would fail too, so there is nothing to fit from), naming the
// experiment when there are several, the step that failed, the integrator's code and the time
// into the step where it stopped, and the likely cause where the experiment shows one (a
// current far beyond the model's scale, voltages outside its cell's window, 500 integrator
// steps without reaching an output). The
// integrator's messages of that failure go to the console unless `console_messages` is false.
void check_guess(const Problem& problem, bool console_messages = true);

// The residual vector of every experiment of a problem at x, concatenated; one object per
// thread (it owns one cycle evaluator per experiment). Its cycles continue a call that spent
// its 500 steps (CycleEvaluator::continue_past_step_limit), as check_guess and the design do.
class ResidualModel {
 public:
  // With `sensitivities`, it also holds a cycle with sensitivities per experiment, for
  // residuals_and_jacobian.
  explicit ResidualModel(const Problem& problem, bool sensitivities = false);

  int residual_count() const { return count_; }
  // Fills r[0..residual_count() - 1]; false (r unspecified) when any experiment's cycle
  // failed.
  bool residuals(const double* x, double* r);
  long simulations() const;  // cycles simulated so far, over all experiments, both kinds

  // The residuals as residuals() gives them, bit for bit, and the Jacobian (residual_count()
  // x 5, row-major) from one cycle with sensitivities per experiment. Returns false when any
  // cycle failed; jacobian_valid false when the sensitivities of some cycle did (r is right
  // then, the Jacobian is not). Precondition: made with `sensitivities`.
  bool residuals_and_jacobian(const double* x, double* r, double* jacobian, bool& jacobian_valid);
  long sensitivity_simulations() const;  // cycles with sensitivities so far

 private:
  std::vector<estimation::CycleEvaluator> evaluators_;
  std::vector<estimation::CycleJacobian> jacobians_;
  int count_ = 0;
};

// The criterion of a residual vector: the total sum of squares over (residual count - 5).
// Each experiment's squares are summed record by record, charge before discharge, in the
// order the specified criterion sums them, so for one experiment the value is bit for bit
// that criterion.
double criterion_of(const Problem& problem, const double* r);

// Root-mean-square of the charge, of the discharge, of all residuals and of the rests'
// records of experiment e, in V.
struct ExperimentFit {
  double rmse_charge = 0.0;
  double rmse_discharge = 0.0;
  double rmse = 0.0;
  double rmse_rests = 0.0;  // 0 without rest records
  int rest_records = 0;     // of its residuals
};
ExperimentFit experiment_fit(const Problem& problem, int e, const double* r);

// An experiment's RMSE is far above the others' when it exceeds kFarAboveFactor times the
// median RMSE of the other experiments and kFarAboveFloor (V). If the model fits every
// experiment and the noise is alike, each RMSE estimates the same noise to within a few
// percent (the relative spread of an RMS over n residuals is about 1 / sqrt(2 n), 3.6 % for
// 196 records), and noise levels of one cycler differ by less than a factor of 3: an RMSE 3
// times the others' means a misfit with 9 times their variance, which the shared parameters
// cannot explain (a bad file, another cell, another temperature). Below 0.1 mV a misfit is
// under the voltage resolution of a cycler, and noise-free fits differ in their rounding
// noise only.
inline constexpr double kFarAboveFactor = 3.0;
inline constexpr double kFarAboveFloor = 1.0e-4;

// The median of rmse[k] over every k but e; NaN when there is no other.
double median_of_others(const std::vector<double>& rmse, int e);

// The indices of the experiments whose RMSE (rmse[e]) is far above the others', in order;
// none when there are fewer than two.
std::vector<int> far_above_others(const std::vector<double>& rmse);

}  // namespace cellfit::least_squares
