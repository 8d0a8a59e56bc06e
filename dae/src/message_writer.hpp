// The integrator's diagnostics: one writer for every message line, and the line groups that
// report a failed integration.
#pragma once

#include <string_view>

#include "cellfit/dae.hpp"

namespace cellfit::dae::detail {

using MessageSettings = DaeContext::MessageSettings;

// Prints MSG as one line (a blank, then MSG padded with blanks to 80 characters; longer texts
// are cut at 80), then, when NI is 1 or 2, a line with I1 (and I2), and, when NR is 1 or 2, a
// line with R1 (and R2), each through the message layouts of the text layer on the console.
// LEVEL 2 ends the process normally after the lines; every other level returns. Nothing is
// printed while the print switch of `settings` is off; its connection is resolved here.
void write_integrator_message(MessageSettings& settings, std::string_view msg, int level, int ni,
                              int i1, int i2, int nr, double r1, double r2);

// The lines that report an integration failure with the given IDID (-1 .. -14; lower values
// print the lines of -1) at the time reached TCUR with step size H (for -12: the initial step
// size). tolerance_factor is the factor printed for -2.
void write_failure_messages(MessageSettings& settings, int idid, double tcur, double h,
                            double tolerance_factor);

// The two lines that announce a failed consistent-initial-value computation at T with the
// initial step size H0, printed before the lines of its IDID when that IDID is not -12.
void write_initial_value_failure(MessageSettings& settings, double t, double h0);

}  // namespace cellfit::dae::detail
