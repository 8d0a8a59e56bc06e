// What an export says of its steps: the mode, state or step-type column's value of a sample,
// and the step column's texts as labels.
#pragma once

#include <cstddef>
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

// The current's sign as written against the direction a mode column gives each sample. A
// cycler that counts the charge negative writes every charge sample negative and every
// discharge sample positive; one that writes magnitudes writes all of one sign; an export whose
// signs are mixed within one direction has columns that are not what their headers say. The
// first and the last sample of each run of one direction are not counted: a cycler logs a
// switch with the neighbouring step's current.
class DirectionTally {
 public:
  // The next sample: its direction (+1 charge, -1 discharge, 0 not said), its current as
  // written (A) and its line.
  void add(int direction, double current, int line);

  // What the tally says, for `m` as read: nothing where the signs agree with the directions
  // or the current is written as magnitudes; a decision added to m.decisions where the export
  // counts the charge negative throughout; a PrepareError naming the lines where the signs
  // are mixed.
  void judge(Measurement& m);

 private:
  struct Seen {
    std::size_t count = 0;
    int line = 0;  // the first
  };
  void count(int direction, double current, int line);

  Seen seen_[2][2];  // [charge, discharge][positive, negative]
  int previous_direction_ = 0;
  double previous_current_ = 0.0;
  int previous_line_ = 0;
  bool previous_first_ = false, any_ = false;
};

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
