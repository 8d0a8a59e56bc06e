// The units of an export checked against the physics: a unit that the header gives wrongly, or
// does not give, becomes a decision the report names, or a refusal.
#pragma once

#include "measurement.hpp"

namespace cellfit::prepare::detail {

// The largest voltage of one electrochemical cell, V: a column of "V" beyond it holds mV.
inline constexpr double kMostCellVoltage = 5.0;

// Checks and, where the values decide it, corrects the units of `m` as read:
//  - voltages in V beyond kMostCellVoltage that lie within (0, kMostCellVoltage] V as mV are
//    read as mV where the unit came from the header or was assumed, and refused where it was
//    named with --columns or where they are no cell's voltages in mV either;
//  - a time column of numbers beside a date-time column: the time's advance over the export
//    against the date-time's decides s, min or h (the date-time's may be larger by pauses of
//    the test); a time without a unit is read in the unit that agrees, a time whose written
//    unit disagrees is refused.
// Each correction is added to m.decisions. Throws PrepareError naming the column and the
// values.
void agree_units(Measurement& m);

}  // namespace cellfit::prepare::detail
