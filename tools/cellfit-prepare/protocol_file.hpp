// "Protocol.txt": the cycle as the cycler ran it, for the fit to simulate as measured.
#pragma once

#include <optional>
#include <string>

#include "cellfit/fit.hpp"
#include "cycle_segmentation.hpp"
#include "limit_estimation.hpp"
#include "measurement.hpp"

namespace cellfit::prepare {

// The file's name in an experiment directory.
inline constexpr const char* kProtocolFile = "Protocol.txt";

// A rest is described by at most this many records, evenly spaced in time.
inline constexpr int kMostRestRecords = 50;

// The text of "Protocol.txt" for `cycle`: its three `limits`, each after a comment saying how
// it was found and how uncertain it is (its value line noting the value cellfit-prepare wrote,
// so that a value edited later is told from it: limits_edited_in), and the three rests with
// their durations and records. A rest before the charge runs from its first sample to the
// charge's start, the one before the discharge from the hold's switch (switch_time) to the
// discharge's start, the one after the discharge from the discharge's switch to its last
// sample; a rest the export does not have is
// written with duration 0 and no records. A rest of n samples gets min(n, kMostRestRecords)
// records at k times its duration over their count (k = 1, 2, ...): the voltage linearly
// interpolated between the rest's samples, the nearest sample's voltage before its first or
// after its last. Throws PrepareError naming the line of a rest sample whose voltage lies
// outside (0, 5] V.
std::string protocol_text(const Measurement& m, const Cycle& cycle, const Limits& limits);
// The same with the limits estimated from the samples alone (estimate_limits, no settings).
std::string protocol_text(const Measurement& m, const Cycle& cycle);

// The protocol of a text that protocol_text wrote, its values as a fit reads them from the
// file; none for a text it did not write.
std::optional<cellfit::Protocol> protocol_from_text(const std::string& text);

// One line for the console: the limits and each rest's duration and records; then one line
// per limit saying how it was found.
std::string protocol_summary(const Measurement& m, const Cycle& cycle, const Limits& limits);

}  // namespace cellfit::prepare
