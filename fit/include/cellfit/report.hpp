// The views of a FitResult: the console report, the specified result file and
// "Estimation report.json", which reads back into the result. Each only presents what the
// result holds; none computes.
#pragma once

#include <ostream>
#include <string>

#include "cellfit/fit.hpp"

namespace cellfit {

// The line the console shows before the starts: the method, the number of starts and the
// seed of their design.
std::string banner_line(const FitOptions& options);

// The console line after the banner when spread points were replaced (FitOptions::
// starts_replaced): how many, and how many still fail after `tried` points.
std::string replaced_starts_line(int spread, int replaced, int failing, int tried);

// The console line of one finished start (`index` 0-based): its criterion, simulations,
// whether it converged and where it ended.
std::string start_line(int index, const StartOutcome& outcome);

struct ConsoleReportOptions {
  // The table of the experiments, each with its current, records and RMSE, followed by the
  // warnings. The command line shows it whenever experiment directories were given.
  bool experiment_table = true;
  // The warnings about the inputs (codes "guess_moved", "tolerance", "directory_not_locked")
  // among the others at the end. The command line prints them before its banner instead.
  bool input_warnings = true;
};

// Writes the report of a finished fit to `out`: the specified final report of the best start
// ("Optimal solution found" or "Least squares stopped without a solution", the criterion and
// the five physical values), the best start and the RMSE, the distinct minima, the
// Gauss-Newton statistics, the weak directions, the experiments and warnings, and the design
// when there is one.
void print_report(std::ostream& out, const FitResult& result,
                  const ConsoleReportOptions& options = {});

// The part of the report that assesses the answer, as print_report writes it after the minima:
// the Gauss-Newton statistics, the parameters with their intervals and verdicts, the weak
// directions, the experiments (with options.experiment_table), the misfit diagnostics and the
// warnings, and the design when there is one. Every view of a result that shows its
// uncertainty (cellfit-report) prints it with this.
void print_assessment(std::ostream& out, const FitResult& result,
                      const ConsoleReportOptions& options = {});

// The content of "Estimated parameters.csv": the criterion and the five labelled physical
// values of the best point, in the specified layout.
std::string result_file_text(const FitResult& result);

// "Estimation report.json": the whole result as one JSON document, members in a fixed order,
// indented by two blanks, ending in a newline. Numbers that are not finite are written as
// null; doubles with the shortest digits that read back to the same value. The text is
// always valid UTF-8: in a string (a directory name) that is not, each byte outside a
// well-formed sequence is written as the Latin-1 character of its value. Builds the whole
// text in memory; throws nothing but std::bad_alloc.
std::string json_report(const FitResult& result);

// The FitResult that "Estimation report.json" (`text`, its content) was written from, as far
// as the report holds it: json_report(read_json_report(json_report(r))) is json_report(r),
// byte for byte. What the report leaves out (a start's stop reason, the threads) keeps its
// default; a report of an older version without "statistics" or "weak_directions" reads with
// those at their defaults. Throws std::invalid_argument saying what is missing or malformed
// when `text` is not such a report.
FitResult read_json_report(const std::string& text);

}  // namespace cellfit
