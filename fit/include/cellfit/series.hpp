// A series of cycles of one cell, each fitted on its own: the parameters against the cycle
// number show the cell's ageing (R growing, k falling).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cellfit/fit.hpp"
#include "cellfit/run_least_squares.hpp"

namespace cellfit {

inline constexpr const char* kSeriesFile = "Series.csv";

// One cycle of a series: its directory and its fit, or why there is none.
struct SeriesCycle {
  std::string directory;
  std::optional<FitResult> result;
  std::string failure;  // when there is no result: why (the cycle fails at every start)
};

// The fits of the experiments in order, each on its own with `options`; each fit after the
// first also starts from the estimate of the one before (FitOptions::extra_starts). A cycle
// that cannot be fitted (its cycle fails at the guess) gets its failure, and the next one
// starts from the last estimate there is. `finished` (may be empty) sees each cycle when its
// fit is done.
std::vector<SeriesCycle> fit_series(
    const std::vector<Experiment>& experiments, const FitOptions& options,
    const std::function<void(int index, const SeriesCycle& cycle)>& finished = {});
// The same with each cycle's own options (its bounds, guess and tolerances): options[e] for
// experiments[e]; the estimate before is moved into a cycle's bounds for its extra start.
// Throws std::invalid_argument when the counts differ.
std::vector<SeriesCycle> fit_series(
    const std::vector<Experiment>& experiments, const std::vector<FitOptions>& options,
    const std::function<void(int index, const SeriesCycle& cycle)>& finished = {});

// "Series.csv": a header line, then a line per cycle: its number (1-based), directory, each
// physical value with the bounds of its 95 % interval (empty where there is none), the RMSE
// of charge and discharge (mV), the status (converged, gross misfit: converged to an estimate
// that is no answer, not converged, no fit) and the failure. Fields with a comma, a quote or a
// line end are quoted.
std::string series_csv_text(const std::vector<SeriesCycle>& cycles);

// `cellfit --least-squares --series DIR...` in the working directory, with the safeguards of
// run_least_squares: reads each directory's experiment (with its protocol) and the
// "bounds.txt", "guess.txt" and "daeinput.txt" of that directory, each one it lacks from the
// working directory (least_squares::read_series), prints the notices, fits the series, prints a
// line per cycle and a table, and writes "Series.csv" atomically. Returns 0 when every cycle's fit
// converged, 2 when one did not or could not be fitted, else 3 when one is a gross misfit
// (FitResult::gross_misfit), 1 after an input error (no file written).
int run_series(const LeastSquaresRun& options);

}  // namespace cellfit
