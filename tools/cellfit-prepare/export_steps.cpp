/*
 * Reads what an export says of its steps and checks it against the current. mode_value turns a
 * mode text into a control and a direction; DirectionTally takes such directions with the
 * currents, sample by sample in file order, and judge then gives one verdict on the signs.
 * StepLabels is separate and numbers the step texts in order of first appearance.
 */
#include "export_steps.hpp"

#include <algorithm>
#include <cmath>

#include "export_columns.hpp"
#include "prepare_error.hpp"

namespace cellfit::prepare::detail {

ModeValue mode_value(std::string_view text, bool numbered) {
  const std::string v = lower(trim(text));
  if (numbered && v == "1") return {Control::constant_current, 0};
  if (numbered && v == "2") return {Control::constant_voltage, 0};
  if (numbered && v == "3") return {Control::rest, 0};
  // Rest is tested before the directions, so a text with both "rest" and "charge" is a rest. A
  // lone "r" must be the whole text.
  if (v == "r" || v.find("rest") != std::string::npos || v.find("pause") != std::string::npos ||
      v.find("ocv") != std::string::npos || v.find("relax") != std::string::npos) {
    return {Control::rest, 0};
  }
  if (v == "c") return {Control::unknown, 1};
  if (v == "d") return {Control::unknown, -1};
  ModeValue out;
  // Discharge goes first because "discharge" contains "charge" and "dchg" contains "chg".
  if (v.find("dchg") != std::string::npos || v.find("dischg") != std::string::npos ||
      v.find("dis") != std::string::npos) {
    out.direction = -1;
  } else if (v.find("chg") != std::string::npos || v.find("charge") != std::string::npos) {
    out.direction = 1;
  }
  // A combined step has no single control, so it stays unknown: "CC_CV_Chg" gives unknown and +1,
  // "CC_DChg" constant current and -1.
  const bool cccv = v.find("cccv") != std::string::npos || v.find("cc-cv") != std::string::npos ||
                    v.find("cc cv") != std::string::npos || v.find("cc_cv") != std::string::npos;
  if (!cccv && v.find("cv") != std::string::npos) out.control = Control::constant_voltage;
  if (!cccv && v.find("cc") != std::string::npos) out.control = Control::constant_current;
  return out;
}

void DirectionTally::add(int direction, double current, int line) {
  // The previous sample is the last of its run where this one's direction differs.
  if (any_ && !previous_first_ && direction == previous_direction_) {
    count(previous_direction_, previous_current_, previous_line_);
  }
  // Must be set before previous_direction_ is overwritten below.
  previous_first_ = !any_ || direction != previous_direction_;
  previous_direction_ = direction;
  previous_current_ = current;
  previous_line_ = line;
  any_ = true;
}

void DirectionTally::count(int direction, double current, int line) {
  // A current of a few uA is an idle channel's offset, of either sign.
  constexpr double kIdleCurrent = 2e-6;  // A
  if (direction == 0 || std::fabs(current) <= kIdleCurrent) return;
  // Zero was turned away above, so what is not positive is negative.
  Seen& seen = seen_[direction > 0 ? 0 : 1][current > 0 ? 0 : 1];
  if (seen.count++ == 0) seen.line = line;
}

void DirectionTally::judge(Measurement& m) {
  const Seen(&charge)[2] = seen_[0];
  const Seen(&discharge)[2] = seen_[1];
  const bool agree = charge[1].count == 0 && discharge[0].count == 0;
  // Every counted sample has the same sign, whichever the direction.
  const bool magnitudes = (charge[1].count == 0 && discharge[1].count == 0) ||
                          (charge[0].count == 0 && discharge[0].count == 0);
  if (agree || magnitudes) return;
  // From here on m must have a mode column, as its header is read.
  const std::string current = "the current under '" + m.current_column.header + "'";
  const std::string mode = "the mode column '" + m.mode_column->header + "'";
  const bool opposite = charge[0].count == 0 && discharge[1].count == 0;
  if (opposite) {
    m.decisions.push_back(current + " is negative where " + mode +
                          " says charge and positive where it says discharge, throughout: the "
                          "export counts the charge negative; read with the sign of the mode");
    return;
  }
  const auto mixed = [](const Seen(&signs)[2], const char* what) {
    return std::to_string(signs[0].count) + " samples it calls " + what +
           " are positive (from line " + std::to_string(signs[0].line) + ") and " +
           std::to_string(signs[1].count) + " negative (from line " +
           std::to_string(signs[1].line) + ")";
  };
  // At least one of these holds: with a single sign in each direction, or none, one of the returns
  // above was taken.
  const bool charge_mixed = charge[0].count > 0 && charge[1].count > 0;
  const bool discharge_mixed = discharge[0].count > 0 && discharge[1].count > 0;
  std::string found;
  if (charge_mixed) found = mixed(charge, "charge");
  if (discharge_mixed) found += (found.empty() ? "" : ", ") + mixed(discharge, "discharge");
  throw PrepareError(m.file + ": the sign of " + current + " does not follow " + mode + ": " +
                     found + "; the current is not the one these steps carry: name the columns " +
                     "that hold the current and the steps with --columns current=HEADER[UNIT]," +
                     "mode=HEADER");
}

bool numbered_modes(const Column& column) {
  return split_header(column.header).name == "mode";
}

unsigned StepLabels::label(std::string_view name) {
  if (names_.empty() || names_[last_] != name) {
    const auto at = std::find(names_.begin(), names_.end(), name);
    // The index is taken before emplace_back, which may invalidate the iterator. For a new text it
    // equals the old size, the place the text then gets: "1", "1", "2", "1" give 0, 0, 1, 0 when
    // names starts empty.
    last_ = static_cast<unsigned>(at - names_.begin());
    if (at == names_.end()) names_.emplace_back(name);
  }
  return last_;
}

}  // namespace cellfit::prepare::detail
