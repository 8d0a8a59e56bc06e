// Names and limits of the driver's input files.
#pragma once

namespace cellfit::estimation::detail {

inline constexpr const char* kVoltageDataFile = "Voltage data.txt";
inline constexpr const char* kBoundsFile = "bounds.txt";
inline constexpr const char* kGuessFile = "guess.txt";
inline constexpr int kMinRecords = 3;  // W = 2 * NDATA - 5 must be positive
// The cell's voltages stay between the discharge end of 0.8 V and the charge end of 1.7 V; 5 V
// leaves room for any cell of this kind and still catches a value written in millivolts.
inline constexpr double kMaxMeasuredVoltage = 5.0;

}  // namespace cellfit::estimation::detail
