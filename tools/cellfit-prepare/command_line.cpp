/*
 * Binds each command-line option to a field of a local Options, lets CLI11 fill them in, and turns
 * the outcome into a returned value plus an exit status. The --columns and --limits texts pass
 * through unparsed, so mistakes inside them do not surface here.
 */
#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

namespace cellfit::prepare {

std::optional<Options> parse_command_line(int argc, char** argv, int& exit_status) {
  // Declared before `app`, which keeps references to these fields and writes through them during
  // parse.
  Options options;
  CLI::App app{
      "Reads a cycler's export (CSV, semicolon- or tab-separated) of a charge at constant "
      "current, a voltage hold and a discharge, and writes the input files of cellfit.",
      "cellfit-prepare"};
  app.set_version_flag("--version", "cellfit-prepare " CELLFIT_VERSION);
  app.add_option("EXPORT", options.export_file, "the cycler's export; never written to")
      ->required();
  // Both ends are allowed: 3 and 200 pass, while 2 or 201 ends in the ParseError branch with
  // status 1. The default shown by --help is read from the Options initializer.
  app.add_option("--records", options.records, "NDATA, the number of records per step (3 to 200)")
      ->check(CLI::Range(3, 200))
      ->capture_default_str();
  auto* dir =
      app.add_option("--dir", options.dir, "the working directory to write the input files into")
          ->capture_default_str();
  // Only a --dir actually given conflicts; its default "." does not.
  app.add_option("--all-cycles", options.all_cycles,
                 "prepare every complete cycle, each into DIR/cycle-001, DIR/cycle-002, ...")
      ->excludes(dir);
  app.add_flag("--plot", options.plot, "draw Prepared.png with gnuplot");
  app.add_option("--columns", options.columns,
                 "the columns by header, for layouts the tool does not know: "
                 "time=HEADER[UNIT],current=HEADER[UNIT],voltage=HEADER[UNIT],step=HEADER,"
                 "mode=HEADER (a HEADER as written, or in double quotes where it holds a comma)");
  app.add_option("--limits", options.limits,
                 "the cycler's settings, which win over the limits estimated from the samples: "
                 "charge=V,hold=A,discharge=V, each optional, with units V, mV, A, mA or uA "
                 "(charge=1.7V,hold=1mA,discharge=1.0V)");
  app.add_flag("--no-snap", options.no_snap,
               "write the limits as estimated at each switch, not snapped to a round setting "
               "(10 mV, or two digits of the current) within 2 uncertainties");
  try {
    // CLI::Success derives from CLI::ParseError, so its handler must come first, or --help would
    // be reported as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {  // --help, --version
    // Prints the help or version text and yields 0.
    exit_status = app.exit(done);
    return std::nullopt;
  } catch (const CLI::ParseError& error) {
    // A usage error is bad input: status 1, as in cellfit.
    std::cerr << "cellfit-prepare: " << error.what() << "\n"
              << "Run cellfit-prepare --help for the options.\n";
    exit_status = 1;
    return std::nullopt;
  }
  exit_status = 0;
  return options;
}

}  // namespace cellfit::prepare
