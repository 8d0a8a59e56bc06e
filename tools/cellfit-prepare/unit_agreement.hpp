// The units of an export checked against the physics: a unit that the header gives wrongly, or
// does not give, becomes a decision the report names, or a refusal.
#pragma once

#include "measurement.hpp"

namespace cellfit::prepare::detail {

// The largest voltage of one electrochemical cell, V.
inline constexpr double kMostCellVoltage = 5.0;
// Voltages of "V" from here on are no cell's nor any battery's on a cycler's channel: where
// they are a cell's as mV, they are mV. Between the two a voltage is refused, not guessed at.
inline constexpr double kLeastMillivoltReading = 100.0;

// Checks and, where the values decide it, corrects the units of `m` as read:
//  - voltages in V beyond kMostCellVoltage are refused, unless they reach
//    kLeastMillivoltReading and lie within (0, kMostCellVoltage] V as mV: those are read as mV
//    where the unit came from the header or was assumed (refused where it was named with
//    --columns);
//  - a time column of numbers beside a date-time column: the time's advance over the export
//    against the date-time's decides s, min or h (the date-time's may be larger by pauses of
//    the test); a time without a unit is read in the unit that agrees, a time whose written
//    unit disagrees is refused.
// Each correction is added to m.decisions. Throws PrepareError naming the column and the
// values.
void agree_units(Measurement& m);

}  // namespace cellfit::prepare::detail
