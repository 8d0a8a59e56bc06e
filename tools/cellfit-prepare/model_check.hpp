// The prepared cycle tried at the guess, before anything is written: the fit starts there, and
// a cycle the model cannot simulate at it leaves nothing to fit from.
#pragma once

#include <filesystem>
#include <string>

#include "record_sampling.hpp"

namespace cellfit::prepare {

// Simulates the cycle of `current` (A), `sampling` and the "Protocol.txt" text `protocol` at the
// guess and with the tolerances the fit in `dir` will use: the directory's "guess.txt" and
// "daeinput.txt" where it has them, else the bundled example's. Returns "" when the cycle
// simulates; else one sentence: which step failed and when, the files used, and the likely
// cause where the cycle lies outside the model cell's (its current, its voltage window). A
// guess or tolerance file that cannot be read is left to the fit to report: "".
std::string cycle_at_guess(const std::filesystem::path& dir, double current,
                           const Sampling& sampling, const std::string& protocol);

}  // namespace cellfit::prepare
