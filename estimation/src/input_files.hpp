// Names and limits of the driver's input files.
#pragma once

namespace cellfit::estimation::detail {

inline constexpr const char* kVoltageDataFile = "Voltage data.txt";
inline constexpr const char* kBoundsFile = "bounds.txt";
inline constexpr const char* kGuessFile = "guess.txt";
inline constexpr int kMinRecords = 3;  // W = 2 * NDATA - 5 must be positive

}  // namespace cellfit::estimation::detail
