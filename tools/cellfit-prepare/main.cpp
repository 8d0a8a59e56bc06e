// cellfit-prepare: reads a cycler's export of one cycle and writes the input files of cellfit.
//
//   cellfit-prepare EXPORT [--records N] [--dir DIR | --all-cycles DIR] [--plot] [--columns ...]
//
// Finds the time, current and voltage columns (and a step or mode column) by their headers,
// the charges at constant current, the voltage hold after each and the discharge, reports
// each step and where the experiment differs from the model, and writes "Voltage data.txt",
// "Experimental conditions.txt" and "Protocol.txt" of the first cycle into DIR (default: the
// current directory), or of every cycle into DIR/cycle-001, ..., with the bundled example's
// "bounds.txt", "guess.txt" and "daeinput.txt" where a directory has none. The report goes
// to standard output, warnings and errors to standard error. Exit status 0, 1 when the export
// cannot be used (the message names the file, the line and the header) or after a usage error.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cellfit/safety.hpp"
#include "cellfit/textio.hpp"
#include "command_line.hpp"
#include "cycle_segmentation.hpp"
#include "limit_estimation.hpp"
#include "measurement.hpp"
#include "model_check.hpp"
#include "prepare_error.hpp"
#include "prepared_files.hpp"
#include "prepared_plot.hpp"
#include "protocol_file.hpp"
#include "record_sampling.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cellfit::prepare;

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

const char* delimiter_name(char delimiter) {
  switch (delimiter) {
    case '\t':
      return "tab-separated";
    case ';':
      return "semicolon-separated";
    default:
      return "comma-separated";
  }
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

void report_columns(const Measurement& m) {
  std::cout << "Export " << m.file << ": " << delimiter_name(m.delimiter) << ", header in line "
            << m.header_line << ", " << m.size() << " samples in lines " << m.line.front() << " to "
            << m.line.back() << "\n";
  const std::pair<const char*, const Column*> columns[] = {
      {"time", &m.time_column}, {"current", &m.current_column}, {"voltage", &m.voltage_column}};
  for (const auto& [name, column] : columns) {
    char line[512];
    std::snprintf(line, sizeof line, "  %-8s column %d '%s', in %s\n", name, column->number,
                  column->header.c_str(), column->unit.c_str());
    std::cout << line;
  }
  if (m.step_column) {
    std::cout << "  step     column " << m.step_column->number << " '" << m.step_column->header
              << "'\n";
  } else {
    std::cout << "  step     no column: steps found from current and voltage\n";
  }
  for (const std::string& decision : m.decisions) std::cout << "  decided: " << decision << "\n";
}

void report_cycle(const Measurement& m, const Cycle& cycle, const std::string& title) {
  std::cout << title << ":\n"
            << "  step        lines            start/s        end/s   mean I/mA  varies/%"
               "   end V/V   end I/mA\n";
  const std::pair<const char*, const Step*> steps[] = {
      {"charge", &cycle.charge}, {"hold", &cycle.hold}, {"discharge", &cycle.discharge}};
  for (const auto& [name, step] : steps) {
    char line[256];
    std::snprintf(line, sizeof line, "  %-10s %6d-%-8d %12.3f %12.3f %11.4f %9.2f %9.5f %10.4f\n",
                  name, m.line[step->first], m.line[step->last], step->start, step->end,
                  step->mean_current * 1e3, 100.0 * step->current_variation(), step->end_voltage,
                  step->end_current * 1e3);
    std::cout << line;
  }
  for (const auto& [name, step] : steps) {
    if (step->ramp == 0) continue;
    const std::size_t end = step->first + step->ramp - 1;
    std::cout << "  the " << name << " starts with a ramp of " << step->ramp << " samples (lines "
              << m.line[step->first] << " to " << m.line[end] << ", "
              << format("%.3g s", m.time[end] - m.time[step->first]) << ", "
              << format("%+.3f", m.current[step->first] * 1e3) << " to "
              << format("%+.3f mA", m.current[end] * 1e3) << "), left out of its level\n";
  }
}

// One cycle, ready to write: its records, its protocol and what differs from the model.
struct PreparedCycle {
  const Cycle* cycle = nullptr;
  Sampling sampling;
  std::string protocol;
  Limits limits;
  double current = 0.0;
  std::vector<std::string> warnings;
};

// The limits an existing "Protocol.txt" in `dir` holds by hand (limits_edited_in).
LimitSettings edited_limits(const fs::path& dir) {
  // What stands under the name and is not a regular file is replaced, not read.
  std::error_code status;
  if (!fs::is_regular_file(fs::symlink_status(dir / kProtocolFile, status))) return {};
  try {
    const std::optional<std::string> text =
        cellfit::textio::read_existing_file(dir / kProtocolFile, cellfit::textio::unit::protocol);
    return text ? limits_edited_in(*text) : LimitSettings{};
  } catch (const cellfit::textio::FatalInputError& error) {
    throw PrepareError(error.what());
  }
}

PreparedCycle prepare_cycle(const Options& options, const Measurement& m, const Cycle& cycle,
                            const fs::path& dir) {
  const int records = options.records;
  PreparedCycle p;
  p.cycle = &cycle;
  p.warnings = differences_from_model(cycle);
  // A setting known from outside the samples wins: the user's, one edited into the
  // directory's Protocol.txt, the export's.
  const std::vector<LimitSettings> settings = {
      options.limits.empty() ? LimitSettings{} : parse_limits(options.limits), edited_limits(dir),
      limits_from_preamble(m.preamble)};
  p.limits = estimate_limits(m, cycle, settings, !options.no_snap);
  p.protocol = protocol_text(m, cycle, p.limits);
  p.sampling = sample_records(m, cycle, records, p.limits);
  p.current = std::fabs(cycle.charge.mean_current);
  if (p.sampling.hold_sets_charge_interval) {
    p.warnings.push_back("the voltage hold (" + format("%.1f s", cycle.hold_duration()) +
                         ") lasts longer than the charge (" +
                         format("%.1f s", cycle.charge.duration()) +
                         "), and both run at the charge's interval: it is chosen for the hold, "
                         "and the charge records after its end repeat its last voltage");
  }
  return p;
}

// A cycle the fit in `dir` could not start from is refused before anything is written.
void check_simulates(const fs::path& dir, const PreparedCycle& p) {
  const std::string failure = cycle_at_guess(dir, p.current, p.sampling, p.protocol);
  if (failure.empty()) return;
  throw PrepareError(failure + "; nothing written: check the export's units, or put a guess.txt " +
                     "whose cycle simulates into " + dir.string());
}

void make_directory(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error)
    throw PrepareError("cannot create the directory " + dir.string() + ": " + error.message());
}

// The lock that a fit takes too: no fit reads a directory while its inputs are rewritten, and
// no file is written into a directory where a fit works. Refused at once, as a second fit is.
std::unique_ptr<cellfit::safety::RunLock> lock_directory(const fs::path& dir) {
  try {
    return std::make_unique<cellfit::safety::RunLock>(dir, "cellfit-prepare");
  } catch (const cellfit::safety::RunError& error) {
    throw PrepareError(error.what());
  }
}

void report_written(const Measurement& m, const fs::path& dir, const PreparedCycle& p,
                    const WrittenFiles& files) {
  std::cout << protocol_summary(m, *p.cycle, p.limits) << "\n";
  std::cout << "Records: " << p.sampling.records << " per step; charge and hold every "
            << format("%.6g", p.sampling.charge_interval) << " s, discharge every "
            << format("%.6g", p.sampling.discharge_interval) << " s; current "
            << format("%.6g", p.current) << " A\n";
  std::cout << "In " << dir.string() << ": wrote " << join(files.written);
  if (!files.bundled.empty()) std::cout << "; the bundled example's " << join(files.bundled);
  if (!files.kept.empty()) std::cout << "; kept " << join(files.kept);
  std::cout << "\n";
  for (const std::string& warning : files.warnings) std::cerr << "warning: " << warning << "\n";
}

void plot(const Options& options, const fs::path& dir, const Measurement& m,
          const PreparedCycle& p) {
  check_not_export(dir / "Prepared.gp", options.export_file);
  check_not_export(dir / "Prepared.png", options.export_file);
  std::string why;
  if (plot_prepared(dir, m, *p.cycle, p.sampling, why)) {
    std::cout << "Drew " << (dir / "Prepared.png").string() << "\n";
  } else {
    std::cout << "No picture: " << why << "\n";
  }
}

std::string cycle_directory_name(std::size_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "cycle-%03zu", number);
  return name;
}

int run(const Options& options) {
  const ColumnChoices choices = parse_column_choices(options.columns);
  const Measurement m = read_measurement(options.export_file, choices);
  report_columns(m);
  const Segmentation segmentation = find_cycles(m);
  for (const std::string& skipped : segmentation.skipped) {
    std::cerr << "warning: skipped " << skipped << "\n";
  }

  if (!options.all_cycles.empty()) {
    // Every cycle is prepared before the first file is written: a cycle that cannot be
    // prepared leaves every directory as it was.
    std::vector<PreparedCycle> prepared;
    const fs::path root = options.all_cycles;
    for (const Cycle& cycle : segmentation.cycles) {
      prepared.push_back(
          prepare_cycle(options, m, cycle, root / cycle_directory_name(prepared.size() + 1)));
      check_simulates(root / cycle_directory_name(prepared.size()), prepared.back());
    }
    // Every directory is locked before the first is written: one that a fit works in leaves
    // all of them as they were.
    std::vector<std::unique_ptr<cellfit::safety::RunLock>> locks;
    for (std::size_t k = 0; k < prepared.size(); ++k) {
      const fs::path dir = root / cycle_directory_name(k + 1);
      make_directory(dir);
      locks.push_back(lock_directory(dir));
    }
    std::vector<std::string> written;
    for (std::size_t k = 0; k < prepared.size(); ++k) {
      const fs::path dir = root / cycle_directory_name(k + 1);
      report_cycle(m, *prepared[k].cycle,
                   "Cycle " + std::to_string(k + 1) + " (" + dir.string() + ")");
      for (const std::string& warning : prepared[k].warnings) {
        std::cerr << "warning: cycle " << k + 1 << ": " << warning << "\n";
      }
      const WrittenFiles files =
          write_prepared_inputs(dir, options.export_file, prepared[k].current, prepared[k].sampling,
                                prepared[k].protocol);
      report_written(m, dir, prepared[k], files);
      if (options.plot) plot(options, dir, m, prepared[k]);
      written.push_back(dir.string());
    }
    // A directory of an earlier run with more cycles would pass for one of this export's.
    std::error_code error;
    for (std::size_t k = prepared.size() + 1; fs::exists(root / cycle_directory_name(k), error);
         ++k) {
      std::cerr << "warning: " << (root / cycle_directory_name(k)).string()
                << " is not a cycle of this export (left from an earlier run?); left as it was\n";
    }
    std::cout << "Prepared " << written.size() << " cycle" << (written.size() == 1 ? "" : "s")
              << ":";
    for (const std::string& dir : written) std::cout << " " << dir;
    std::cout << "\n";
    return 0;
  }

  const PreparedCycle p = prepare_cycle(options, m, segmentation.cycles.front(), options.dir);
  report_cycle(m, *p.cycle, "First complete cycle");
  if (segmentation.cycles.size() > 1) {
    std::cerr << "warning: the export holds " << segmentation.cycles.size()
              << " complete cycles; prepared the first and left out "
              << segmentation.cycles.size() - 1 << " (--all-cycles DIR prepares each)\n";
  }
  for (const std::string& warning : p.warnings) std::cerr << "warning: " << warning << "\n";
  const fs::path dir = options.dir;
  check_simulates(dir, p);
  make_directory(dir);
  const auto lock = lock_directory(dir);
  const WrittenFiles files =
      write_prepared_inputs(dir, options.export_file, p.current, p.sampling, p.protocol);
  report_written(m, dir, p, files);
  if (options.plot) plot(options, dir, m, p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  const auto options = parse_command_line(argc, argv, status);
  if (!options) return status;
  // A termination signal removes the temporary files of a set being written and the lock
  // files, and leaves every input file as it was.
  const cellfit::safety::TerminationCleanup cleanup;
  try {
    return run(*options);
  } catch (const PrepareError& error) {
    std::cout.flush();
    std::cerr << "cellfit-prepare: " << error.what() << "\n";
    return 1;
  }
}
