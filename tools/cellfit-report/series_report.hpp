// cellfit-report --series: the parameters of a series of cycles against the cycle number.
#pragma once

namespace cellfit::report {

// Reads "Series.csv" of the working directory (written by cellfit --least-squares --series),
// prints each cycle's values, and draws "Series.png" with gnuplot (script "Series.gp"): one
// panel per parameter (the rate constants and the diffusion coefficient on a logarithmic
// axis) and one of the RMSE, each against the cycle number, with the 95 % intervals as error
// bars where the file has them. Cycles without a fit are left out of the panels. Throws
// textio::FatalInputError for a missing or malformed file. Returns the exit status: 0 (also
// when gnuplot is missing: the script is left for it, and the console says so).
int series_report();

}  // namespace cellfit::report
