// The integrator's input checks. Each check reports the first violation it finds through the
// message writer, with the caller's message settings, and marks the call failed (INFO(1) = -1,
// IDID = -33); later checks are not made, and what was stored before the failing check stays
// stored.
#pragma once

#include <string_view>

#include "message_writer.hpp"

namespace cellfit::dae::detail {

// Prints one input-error message with its value lines (NI integers, NR reals) and sets
// INFO(1) = -1, IDID = -33.
void report_input_error(MessageSettings& messages, std::string_view msg, int ni, int i1, int i2,
                        int nr, double r1, double r2, int* INFO, int& IDID);

// The three lines printed by a call made while INFO(1) is still -1 (I1 = IDID). Changes
// nothing.
void report_call_after_error(MessageSettings& messages, int IDID);

// First call of a problem: checks INFO(2) .. INFO(30), NEQ, the number of state variables, the
// maximum order, the option-dependent inputs, LRW and LIW, the component types, TOUT != T,
// NRT >= 0 and HMAX, and rejects the valid values of options this integrator does not
// support. Along the way stores IWORK(3), IWORK(4), IWORK(17), IWORK(18), IWORK(23),
// IWORK(27) .. IWORK(30), IWORK(32) .. IWORK(37) and RWORK(15) (and, with INFO(12) = 1 and
// INFO(13) = 0, the iterative solver's defaults). When every check passes it clears the
// counters IWORK(11) .. IWORK(16), IWORK(19) .. IWORK(22), IWORK(38), IWORK(39), sets
// IDID = 1 and returns true. INFO(27) must already have been turned from 0 into 1.
bool validate_first_call(MessageSettings& messages, int NEQ, double T, const double* Y, double TOUT,
                         int* INFO, double* RWORK, int LRW, int* IWORK, int LIW, int NRT,
                         int& IDID);

// Every call: RTOL(i) and ATOL(i) >= 0, element by element (i = 1 only when INFO(2) = 0), and
// not all of them zero. Returns false after reporting a violation.
bool validate_tolerances(MessageSettings& messages, int NEQ, const double* RTOL, const double* ATOL,
                         int* INFO, int& IDID);

}  // namespace cellfit::dae::detail
