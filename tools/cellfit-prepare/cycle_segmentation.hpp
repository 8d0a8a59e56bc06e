// Finding the cycles the model simulates in a measurement: a charge at constant current, the
// voltage hold right after it and, after rests if any, a discharge at constant current of the
// opposite sign.
#pragma once

#include <cstddef>
#include <optional>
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
  double median_voltage = 0.0;
  double end_voltage = 0.0, end_current = 0.0;  // at the last sample
  // Samples at the start of a constant-current step that ramp to its level, left out of its
  // current's figures; 0 without a ramp.
  std::size_t ramp = 0;

  double duration() const { return end - start; }
  // (max - min) / |mean| of the current.
  double current_variation() const;
};

struct Cycle {
  Step charge, hold, discharge;
  // The rests at zero current right before the charge, between the hold and the discharge,
  // and right after the discharge, where the export has them.
  std::optional<Step> rest_before_charge, rest_before_discharge, rest_after_discharge;

  // The hold begins where the charge ends, also when its first sample comes later.
  double hold_duration() const { return hold.end - charge.end; }
};

struct Segmentation {
  std::vector<Cycle> cycles;         // every complete cycle, in the order of the export
  std::vector<std::string> skipped;  // each incomplete cycle left out, one sentence naming it
};

// Every complete cycle of `m`. The steps come from the export's mode, state or step-type
// column where it has one (constant current, constant voltage, rest), else from its step
// column and the current: every change of the step column's text, and without one every
// change between rest (|I| within 0.1 % of the largest |I|), positive and negative current,
// starts a step; a single sample that differs from the samples on both sides of it does
// not. A step of one sign that starts at constant current and ends in a hold is split where
// the voltage has reached its limit and stays there while the current has left its level by
// more than six times its noise, moved back to where a line through the logarithm of the
// hold's first currents meets the level (a slow fall leaves the noise band late). Each step
// of a cycle is checked against what it must be: a charge or discharge keeps its current
// within 5 % of its level (its first sample and one other, logged at a switch, aside), a
// hold keeps its voltage within 5 mV (or six times the voltage noise) and carries current
// of the charge's sign, the charge ends at the hold's voltage, a rest carries no current.
// Throws PrepareError naming the file and the lines of the step that fails a check, and,
// saying what was found instead, when there is no complete cycle.
Segmentation find_cycles(const Measurement& m);

// The ways in which the cycle differs from the one the model simulates (step ends at 1.7 V,
// 0.3 mA and 0.8 V, the hold at 1.7 V, the discharge at the opposite of the charge current,
// the current of charge and discharge constant within 1 %), one sentence each.
std::vector<std::string> differences_from_model(const Cycle& cycle);

}  // namespace cellfit::prepare
