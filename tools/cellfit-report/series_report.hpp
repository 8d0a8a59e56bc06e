// cellfit-report --series: the parameters of a series of cycles against the cycle number.
#pragma once

#include <string>
#include <vector>

namespace cellfit::report {

// Reads "Series.csv" of the working directory (written by cellfit --least-squares --series),
// prints each cycle's values, and draws "Series.png" with gnuplot (script "Series.gp"): one
// panel per parameter (the rate constants and the diffusion coefficient on a logarithmic
// axis) and one of the RMSE, each against the cycle number, with the 95 % intervals as error
// bars where the file has them. Cycles without a fit are left out of the panels. The file is
// read as CSV (a quoted directory name may hold commas, quotes and line ends), with a bound on
// its size; the script and the picture are written as one set. Throws std::invalid_argument
// for a missing or malformed file, safety::RunError when the outputs cannot be written.
// Returns the exit status: 0 (also when gnuplot is missing: the script is written for it, and
// the console says so).
// `formats` as for fit_view: Series.<format> each, Series.gp the first format's.
int series_report(const std::vector<std::string>& formats = {"png"});

}  // namespace cellfit::report
