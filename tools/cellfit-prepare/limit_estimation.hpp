// The limits a cycle ran to, where the cycler switched: the voltage at the end of the charge
// and of the discharge, the current at the end of the hold.
//
// A step ends between two samples: a cycler that logs at a fixed interval logs the switch as
// a sample off that interval (the last of the ending step or the first of the next), so the
// switch's time is known to the logging resolution while the step's last regular sample can
// lie up to one interval before it, where a steep end is still millivolts from its limit. Each
// limit is the step's own last samples carried to the switch time by a local fit, unless the
// cycler's setting is known: a limit given by the user (--limits), edited into an existing
// "Protocol.txt" or stated in the export's preamble wins, in that order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cycle_segmentation.hpp"
#include "measurement.hpp"

namespace cellfit::prepare {

// When a step ended: `time` (s) with standard uncertainty `uncertainty`, and how it was found.
struct SwitchTime {
  double time = 0.0;
  double uncertainty = 0.0;
  std::string how;
};

// The step's end from its sampling: its last sample when that lies off its logging interval
// (the interval between the last sample and the one before is under 0.98 of the step's median
// interval), else the next step's first sample when that lies off the interval (under 0.98 of
// it after the last), else its last sample, with the uncertainty of a switch anywhere within
// one interval after it (interval / sqrt 12).
SwitchTime switch_time(const Measurement& m, const Step& step);

// One limit as Protocol.txt states it.
struct Limit {
  double value = 0.0;        // V, or A for the hold's end current
  double uncertainty = 0.0;  // standard uncertainty, 0 for a setting
  double estimate = 0.0;     // the local fit's value (before snapping or a setting)
  double estimate_uncertainty = 0.0;
  std::string source;  // "estimated", "snapped", "given", "preamble", "Protocol.txt"
  std::string how;     // one sentence: how it was found
};

struct Limits {
  Limit charge_end_voltage, hold_end_current, discharge_end_voltage;
};

// Settings known from outside the samples; each none when not known.
struct LimitSettings {
  std::optional<double> charge_end_voltage, hold_end_current, discharge_end_voltage;
  std::string where;  // for the report: "--limits", "the preamble, line N", ...
};

// Parses the text of --limits: "charge=V,hold=A,discharge=V", each part optional, a value
// with or without its unit (V or mV for the voltages, A, mA or uA for the current; without
// one, V and A). Throws PrepareError naming the part it cannot read or a value that is not
// positive and finite.
LimitSettings parse_limits(std::string_view text);

// The settings an export's preamble states, line by line (case aside): a voltage (a number
// with V or mV) on a line that names a discharge and an end, cut-off, limit, minimum or stop
// is the discharge's end voltage; on a line that names a charge (not a discharge) or a hold,
// CV or constant-voltage step, the charge's end voltage; a current (A, mA or uA) on a line
// that names a hold, CV step, taper, end or cut-off current, the hold's end current. A line
// that matches none of these, or more than one value of a kind, is passed over.
LimitSettings limits_from_preamble(const std::vector<std::string>& preamble);

// The limits an existing "Protocol.txt" (its text) holds that were written or edited by hand:
// a limit line without cellfit-prepare's note of the value it wrote, or whose value differs
// from that note.
LimitSettings limits_edited_in(const std::string& protocol_text);

// A round setting: the estimate is snapped to the nearest multiple of 10 mV (voltages) or to
// two significant digits (the current) when that lies within 2 standard uncertainties of it
// and the uncertainty is small enough to tell round values apart (2 u at most 1 mV, or 1 % of
// the current). Returns the snapped value, or none.
std::optional<double> snapped_voltage(double estimate, double uncertainty);
std::optional<double> snapped_current(double estimate, double uncertainty);

// The three limits of `cycle`: each a setting where one of `settings` (in their order) holds
// it, else the step's end carried to its switch time (snapped to a round setting when
// `snap`). The charge's end voltage is the charge's own estimate combined with the hold's
// mean voltage, weighted by their uncertainties, when the two agree within 3 uncertainties.
Limits estimate_limits(const Measurement& m, const Cycle& cycle,
                       const std::vector<LimitSettings>& settings, bool snap = true);

}  // namespace cellfit::prepare
