// Finding the cycle the model simulates in a measurement: a charge at constant current, the
// voltage hold right after it and, after rests if any, a discharge at constant current of the
// opposite sign.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "measurement.hpp"

namespace cellfit::prepare {

// One step: the samples first..last (indices into the measurement) and what they show.
struct Step {
  std::size_t first = 0, last = 0;
  double start = 0.0, end = 0.0;  // time of the first and the last sample, s
  double mean_current = 0.0;      // A, with the export's sign
  double min_current = 0.0, max_current = 0.0;
  double mean_voltage = 0.0;
  double end_voltage = 0.0, end_current = 0.0;  // at the last sample

  double duration() const { return end - start; }
  // (max - min) / |mean| of the current.
  double current_variation() const;
};

struct Cycle {
  Step charge, hold, discharge;

  // The hold begins where the charge ends, also when its first sample comes later.
  double hold_duration() const { return hold.end - charge.end; }
};

// The first complete cycle of `m`. With a step column every change of its text starts a new
// step (a step whose current falls to half its first value is a hold, and one that starts at
// constant current and then falls is split where the constant voltage begins); without one,
// every change between rest (|I| at most 0.1 % of the largest |I|), positive and negative
// current does, and a run that ends in a hold is split so. The charge is the step whose
// voltage rises. Throws PrepareError naming the file when the current changes sign within a
// step of the step column, and, saying what was found instead, when there is no such cycle.
Cycle find_cycle(const Measurement& m);

// The ways in which the cycle differs from the one the model simulates (step ends at 1.7 V,
// 0.3 mA and 0.8 V, the hold at 1.7 V, the discharge at the opposite of the charge current,
// the current of charge and discharge constant within 1 %), one sentence each.
std::vector<std::string> differences_from_model(const Cycle& cycle);

}  // namespace cellfit::prepare
