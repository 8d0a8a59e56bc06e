// Reading the driver's three input files, with the checks that keep a run inside the capacity
// of the driver's arrays and inside the model's assumptions.
#pragma once

#include "cellfit/estimation.hpp"

namespace cellfit::estimation::detail {

inline constexpr const char* kVoltageDataFile = "Voltage data.txt";
inline constexpr const char* kBoundsFile = "bounds.txt";
inline constexpr const char* kGuessFile = "guess.txt";
inline constexpr int kMinRecords = 3;  // W = 2 * NDATA - 5 must be positive

// "Voltage data.txt": the record count, then one read of two voltages per record. Throws
// textio::FatalInputError for a count outside 3..200 or an unreadable file.
void read_voltage_data(int& ndata, MeasuredVoltages& measured);

// "bounds.txt": the parameter count (must be 5), then one read of lower and upper bound per
// parameter. Throws textio::FatalInputError for another count, a lower bound above its upper
// bound or an unreadable file.
void read_bounds(int& nb, double* lower, double* upper);

// "guess.txt": one read of one value per parameter, no count line.
void read_guess(int nb, double* x);

}  // namespace cellfit::estimation::detail
