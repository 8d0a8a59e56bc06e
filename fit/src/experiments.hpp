// The library's Experiment and the estimation's, both ways.
#pragma once

#include "cellfit/estimation/cycle_evaluator.hpp"
#include "cellfit/fit.hpp"

namespace cellfit::detail {

// The experiment as read; `notices` are the console lines its reading produced.
Experiment to_experiment(const estimation::Experiment& experiment,
                         std::vector<std::string> notices = {});

// The protocol as the cycle simulation takes it, unchecked (estimation::protocol_error checks
// it).
cellmodel::Protocol to_cellmodel_protocol(const Protocol& protocol);
Protocol to_experiment_protocol(const cellmodel::Protocol& protocol);

// The experiment as the residual model takes it, checked as its two files are checked when
// read. `number` (1-based) names it in the reports. Throws std::invalid_argument naming the
// experiment, the record or the condition and the value.
estimation::Experiment to_estimation_experiment(const Experiment& experiment, int number);

}  // namespace cellfit::detail
