// The five input files of cellfit in a working directory, from a sampled measurement.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "record_sampling.hpp"

namespace cellfit::prepare {

// "Voltage data.txt": NDATA, then per record the charge and the discharge voltage.
std::string voltage_data_text(const Sampling& sampling);

// "Experimental conditions.txt": current (A), the two intervals (s), NOUT = NDATA.
std::string experiment_conditions_text(double current, const Sampling& sampling);

struct WrittenFiles {
  std::vector<std::string> written, kept, bundled;  // file names
  std::vector<std::string> warnings;                // of the write (safety::WriteWarnings)
};

// Throws PrepareError when `file` is the export itself (cellfit-prepare never writes over it).
void check_not_export(const std::filesystem::path& file, const std::filesystem::path& export_file);

// Writes "Voltage data.txt", "Experimental conditions.txt" and "Protocol.txt" (holding
// `protocol`) into `dir`, and the bundled example's "bounds.txt", "guess.txt" and
// "daeinput.txt" where `dir` has none (existing ones are kept untouched), as one set: every
// file goes to a temporary file first, and only when all are complete are they renamed into
// place, so that a failure leaves `dir` as it was. Throws PrepareError naming the file and
// the reason, before writing anything when one of them would be the export.
WrittenFiles write_prepared_inputs(const std::filesystem::path& dir,
                                   const std::filesystem::path& export_file, double current,
                                   const Sampling& sampling, const std::string& protocol);

}  // namespace cellfit::prepare
