/*
 * Takes a measurement through cycle search, limits, sampling and protocol, each stage using the
 * results of those before it. The same limits go into the sampling and the protocol text, so the
 * records and the protocol rest on the same values. Notices are gathered in a fixed order,
 * beginning with the decisions made while reading.
 */
#include "prepare_in_memory.hpp"

#include <cmath>
#include <cstdio>

#include "cycle_segmentation.hpp"
#include "limit_estimation.hpp"
#include "prepare_error.hpp"
#include "protocol_file.hpp"
#include "record_sampling.hpp"

namespace cellfit::prepare {

Experiment prepare_experiment(const Measurement& m, int records) {
  const Segmentation segmentation = find_cycles(m);
  const Cycle& cycle = segmentation.cycles.front();
  // The limits from the switch, the export's preamble's settings winning, as the tool takes them.
  const Limits limits = estimate_limits(m, cycle, {limits_from_preamble(m.preamble)});
  const Sampling sampling = sample_records(m, cycle, records, limits);
  Experiment e;
  // The experiment takes the magnitude: a charge logged at -0.02 A becomes 0.02 A.
  e.current = std::fabs(cycle.charge.mean_current);
  e.charge_interval = sampling.charge_interval;
  e.discharge_interval = sampling.discharge_interval;
  e.outputs = sampling.records;
  e.charge = sampling.charge;
  e.discharge = sampling.discharge;
  // Built as text and parsed again, so the experiment holds what that protocol text says rather
  // than a second, separate derivation from the limits.
  e.protocol = protocol_from_text(protocol_text(m, cycle, limits));
  e.notices = m.decisions;
  const std::pair<const char*, const Step*> steps[] = {{"charge", &cycle.charge},
                                                       {"discharge", &cycle.discharge}};
  for (const auto& [name, step] : steps) {
    if (step->ramp > 0) {
      e.notices.push_back("the " + std::string(name) + " starts with a ramp of " +
                          std::to_string(step->ramp) + " samples, left out of its level");
    }
  }
  for (const std::string& warning : differences_from_model(cycle)) e.notices.push_back(warning);
  if (sampling.hold_sets_charge_interval) {
    e.notices.push_back(
        "the voltage hold lasts longer than the charge, and both run at the charge's interval: it "
        "is chosen for the hold, and the charge records after its end repeat its last voltage");
  }
  for (const std::string& skipped : segmentation.skipped) e.notices.push_back("skipped " + skipped);
  // Later cycles leave no trace but this count: three found give "3 complete cycles".
  if (segmentation.cycles.size() > 1) {
    e.notices.push_back("the samples hold " + std::to_string(segmentation.cycles.size()) +
                        " complete cycles; prepared the first");
  }
  return e;
}

}  // namespace cellfit::prepare
