// The least-squares problem: one parameter vector shared by a list of experiments, whose
// residual vectors are concatenated in the order of the list.
#pragma once

#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/estimation/cycle_evaluator.hpp"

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

// The problem of the working directory: "Voltage data.txt", "bounds.txt", "guess.txt",
// "daeinput.txt" and "Experimental conditions.txt", read and checked as the specified run
// reads them, the working directory being the one experiment; a guess outside its bounds is
// moved onto the nearer one. Appends to `notices` the console lines the specified run prints
// before its banner, in its order: the zero padding, each guess moved, the tolerance warning.
// Throws textio::FatalInputError naming the file and the value.
Problem read_problem(std::vector<std::string>& notices);

// Throws estimation::RunError when the cycle of an experiment cannot be simulated at the
// guess (every point near it would fail too, so there is nothing to fit from), naming the
// experiment when there are several, the step that failed and the integrator's code.
void check_guess(const Problem& problem);

// The residual vector of every experiment of a problem at x, concatenated; one object per
// thread (it owns one cycle evaluator per experiment).
class ResidualModel {
 public:
  explicit ResidualModel(const Problem& problem);

  int residual_count() const { return count_; }
  // Fills r[0..residual_count() - 1]; false (r unspecified) when any experiment's cycle
  // failed.
  bool residuals(const double* x, double* r);
  long simulations() const;  // cycles simulated so far, over all experiments

 private:
  std::vector<estimation::CycleEvaluator> evaluators_;
  int count_ = 0;
};

// The criterion of a residual vector: the total sum of squares over (residual count - 5).
// Each experiment's squares are summed record by record, charge before discharge, in the
// order the specified criterion sums them, so for one experiment the value is bit for bit
// that criterion.
double criterion_of(const Problem& problem, const double* r);

// Root-mean-square of the charge and of the discharge residuals of experiment e, in V.
struct ExperimentFit {
  double rmse_charge = 0.0;
  double rmse_discharge = 0.0;
};
ExperimentFit experiment_fit(const Problem& problem, int e, const double* r);

}  // namespace cellfit::least_squares
