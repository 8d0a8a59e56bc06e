// The preparation of a measurement held in memory, as cellfit-prepare prepares an export, into
// an experiment ready to fit; no file is read or written.
#pragma once

#include "cellfit/fit.hpp"
#include "measurement.hpp"

namespace cellfit::prepare {

// The first complete cycle of `m` as an experiment of `records` records (1..200) with its
// protocol: the cycles found, checked and sampled as cellfit-prepare does it. Its notices hold
// what the preparation decided and warned of, one sentence each: m.decisions, a ramp left out
// of a step's level, each difference from the model's experiment, the further cycles left out
// and the incomplete ones skipped. Throws PrepareError as cellfit-prepare refuses an export.
Experiment prepare_experiment(const Measurement& m, int records);

}  // namespace cellfit::prepare
