// cellfit-prepare: reads a cycler's export of one cycle and writes the input files of cellfit.
//
//   cellfit-prepare EXPORT [--records N] [--dir DIR] [--plot] [--columns ...]
//
// Finds the time, current and voltage columns (and a step column) by their headers, the first
// charge at constant current, the voltage hold after it and the discharge, reports each step
// and where the experiment differs from the model, and writes "Voltage data.txt" and
// "Experimental conditions.txt" into DIR (default: the current directory), with the bundled
// example's "bounds.txt", "guess.txt" and "daeinput.txt" where DIR has none. The report goes
// to standard output, warnings and errors to standard error. Exit status 0, 1 when the export
// cannot be used (the message names the file, the line and the header) or after a usage error.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.hpp"
#include "cycle_segmentation.hpp"
#include "measurement.hpp"
#include "prepare_error.hpp"
#include "prepared_files.hpp"
#include "prepared_plot.hpp"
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
}

void report_cycle(const Measurement& m, const Cycle& cycle) {
  std::cout << "First complete cycle:\n"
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
}

int run(const Options& options) {
  const ColumnChoices choices = parse_column_choices(options.columns);
  const Measurement m = read_measurement(options.export_file, choices);
  report_columns(m);
  const Cycle cycle = find_cycle(m);
  report_cycle(m, cycle);
  std::vector<std::string> warnings = differences_from_model(cycle);

  const Sampling sampling = sample_records(m, cycle, options.records);
  if (sampling.hold_sets_charge_interval) {
    warnings.push_back("the voltage hold (" + format("%.1f s", cycle.hold_duration()) +
                       ") lasts longer than the charge (" +
                       format("%.1f s", cycle.charge.duration()) +
                       "), and both run at the charge's interval: it is chosen for the hold, and "
                       "the charge records after its end repeat its last voltage");
  }
  for (const std::string& warning : warnings) std::cerr << "warning: " << warning << "\n";

  const fs::path dir = options.dir;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error)
    throw PrepareError("cannot create the directory " + dir.string() + ": " + error.message());
  const double current = std::fabs(cycle.charge.mean_current);
  const WrittenFiles files = write_prepared_inputs(dir, options.export_file, current, sampling);

  std::cout << "Records: " << sampling.records << " per step; charge and hold every "
            << format("%.6g", sampling.charge_interval) << " s, discharge every "
            << format("%.6g", sampling.discharge_interval) << " s; current "
            << format("%.6g", current) << " A\n";
  std::cout << "In " << dir.string() << ": wrote " << join(files.written);
  if (!files.bundled.empty()) std::cout << "; the bundled example's " << join(files.bundled);
  if (!files.kept.empty()) std::cout << "; kept " << join(files.kept);
  std::cout << "\n";

  if (options.plot) {
    check_not_export(dir / "Prepared.gp", options.export_file);
    check_not_export(dir / "Prepared.png", options.export_file);
    std::string why;
    if (plot_prepared(dir, m, cycle, sampling, why)) {
      std::cout << "Drew " << (dir / "Prepared.png").string() << "\n";
    } else {
      std::cout << "No picture: " << why << "\n";
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  const auto options = parse_command_line(argc, argv, status);
  if (!options) return status;
  try {
    return run(*options);
  } catch (const PrepareError& error) {
    std::cout.flush();
    std::cerr << "cellfit-prepare: " << error.what() << "\n";
    return 1;
  }
}
