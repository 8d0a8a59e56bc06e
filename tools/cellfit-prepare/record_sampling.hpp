// The records of "Voltage data.txt": the measured voltage at the times at which the model
// reports its outputs.
#pragma once

#include <vector>

#include "cycle_segmentation.hpp"
#include "limit_estimation.hpp"
#include "measurement.hpp"

namespace cellfit::prepare {

struct Sampling {
  int records = 0;                                    // NDATA, also NOUT
  double charge_interval = 0.0;                       // s, output interval of charge and hold
  double discharge_interval = 0.0;                    // s
  bool hold_sets_charge_interval = false;             // the hold lasts longer than the charge
  std::vector<double> charge_times, discharge_times;  // of the records, from the step's start
  std::vector<double> charge, discharge;              // V, one per record
};

// `value` rounded up to `digits` significant digits (a value within rounding of such a
// number is that number).
double round_up(double value, int digits);

// Chooses the intervals so that `records` outputs at each span the measured charge and
// discharge (and the hold, which runs at the charge's interval), each rounded up to four
// significant digits, and takes the voltage of record k at the k-th repeated sum of the
// interval after the step's start, linearly interpolated between the neighbouring samples; a
// time beyond the step's last sample takes that sample's voltage, as the fit compares a
// record beyond the end of a simulated step with the step's last voltage.
// Precondition: 1 <= records, each step at least two samples and a positive duration.
Sampling sample_records(const Measurement& m, const Cycle& cycle, int records);

// The same with each step lasting to its switch (switch_time), where it reaches its limit
// (`limits`): the intervals span the steps to their switches, so that the simulated steps
// reach their limits within their outputs as the measured ones did, and a record between a
// step's last sample and its switch takes the voltage interpolated between that sample and
// the limit, one beyond the switch the limit, as the fit compares it with the simulated
// step's last voltage.
Sampling sample_records(const Measurement& m, const Cycle& cycle, int records,
                        const Limits& limits);

}  // namespace cellfit::prepare
