// What an export says of its steps: the mode, state or step-type column's value of a sample,
// and the step column's texts as labels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "measurement.hpp"

namespace cellfit::prepare::detail {

// What a mode column's value says: the step's control and its direction (+1 charge,
// -1 discharge, 0 not said).
struct ModeValue {
  Control control = Control::unknown;
  int direction = 0;
};

// The value `text` of a mode column. `numbered`: the column is a mode column whose numbers
// mean 1 constant current, 2 constant voltage, 3 rest; in a column of another name a number
// says nothing.
ModeValue mode_value(std::string_view text, bool numbered);

// Whether the mode column `column` is one of numbered modes.
bool numbered_modes(const Column& column);

// The step column's texts as indices into `names`: equal texts, equal indices. The texts of a
// step repeat sample after sample, so the last one is tried first.
class StepLabels {
 public:
  explicit StepLabels(std::vector<std::string>& names) : names_(names) {}

  unsigned label(std::string_view name);

 private:
  std::vector<std::string>& names_;
  unsigned last_ = 0;
};

}  // namespace cellfit::prepare::detail
