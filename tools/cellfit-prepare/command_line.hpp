// The command line of cellfit-prepare. The one place that knows the command-line library.
#pragma once

#include <optional>
#include <string>

namespace cellfit::prepare {

struct Options {
  std::string export_file;
  int records = 200;  // NDATA, 3..200
  std::string dir = ".";
  std::string all_cycles;  // DIR for one experiment directory per cycle; empty: the first only
  bool plot = false;
  std::string columns;   // the --columns text, parsed by parse_column_choices
  std::string limits;    // the --limits text, parsed by parse_limits
  bool no_snap = false;  // estimated limits as estimated, not snapped to round settings
};

// Parses `argv`. Returns the options, or nothing when the run ends here: after --help or
// --version (`exit_status` 0) or after a usage error, which it reports (`exit_status` 1).
std::optional<Options> parse_command_line(int argc, char** argv, int& exit_status);

}  // namespace cellfit::prepare
