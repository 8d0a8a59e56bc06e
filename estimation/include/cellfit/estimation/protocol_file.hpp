// "Protocol.txt": the cycle as the cycler ran it, beside an experiment's two files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cellfit/cellmodel/protocol_cycle.hpp"

namespace cellfit::estimation {

inline constexpr const char* kProtocolFile = "Protocol.txt";

// Reads `directory` / "Protocol.txt"; empty when there is none. The layout: one item per
// line, values separated by blanks or tabs, '#' to the end of a line a comment, keys in any
// order, each at most once, a missing one keeping the specified cycle's value:
//   charge_end_voltage V        (0, 5] V; the hold holds it
//   hold_end_current A          > 0
//   discharge_end_voltage V     (0, charge_end_voltage)
//   rest NAME DURATION COUNT    NAME before_charge, before_discharge or after_discharge;
//                               DURATION >= 0 s; then COUNT lines "time voltage", the time
//                               since the rest began in (0, DURATION], strictly increasing,
//                               the voltage in (0, 5] V
// The file is read as every input is (a regular file, at most textio::kMaxInputFileSize).
// Throws textio::FatalInputError "FILE: line L: what" for an unknown or repeated key, a
// value that is missing, extra or not a finite number, a value out of its range, or a count
// that does not match the record lines that follow; and the text layer's report for a file
// that cannot be read.
std::optional<cellmodel::Protocol> read_protocol_file(const std::filesystem::path& directory);

// Why `protocol`, made in code, is not one that read_protocol_file could give: the first
// value out of its range (as the file's checks say), a rest whose times and voltages differ
// in number, or a rest's record count beyond the int range; empty when it is one.
std::string protocol_error(const cellmodel::Protocol& protocol);

// The console lines a fit of the protocol read from `file` prints before it starts: one
// saying what is fitted (the limits, each rest's records compared), and one for each rest
// whose records are left out, saying why.
std::vector<std::string> protocol_notices(const cellmodel::Protocol& protocol,
                                          const std::string& file);

// The same for the text of such a file, reported under the name `file_name`.
cellmodel::Protocol read_protocol_text(const std::string& text, const std::string& file_name);

}  // namespace cellfit::estimation
