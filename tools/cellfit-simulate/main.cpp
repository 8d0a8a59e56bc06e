// cellfit-simulate: simulates one cycle of the cell in the current working directory, which
// must hold "daeinput.txt" and "Experimental conditions.txt", and writes every stored output.
//
//   cellfit-simulate [options] GUESS_FILE
//   cellfit-simulate [options] X1 X2 X3 X4 X5
//
// The parameters come from a file in the "guess.txt" format (one value per line) or as five
// numbers. Output: CSV lines "step,k,t,y1,...,y7" for every stored output k = 1.. of steps 1
// to 3, on standard output or in the file given with --output. Options:
//   --output FILE    write the CSV to FILE instead of standard output
//   --voltage-data   also write "Voltage data.txt": the count NDATA, then for i = 1..NDATA the
//                    step-1 and step-3 voltages of output i (0 where a step stopped earlier,
//                    as the fit criterion compares them), in the free-format layout
//   --ndata N        number of output columns (default: NOUT of the experiment conditions)
//   --protocol FILE  the cycle as the cycler ran it, from FILE in the layout of "Protocol.txt":
//                    its limits and rests, simulated as a fit of that experiment simulates
//                    them (in memory). The CSV then has the rests too, in the order they were
//                    run: step 4 the rest before the discharge (an output at each of its
//                    record times, then one at its end), step 5 the rest after it (at each
//                    record time, as far as the model lasts); the rest before the charge is
//                    not simulated. "Voltage data.txt" holds the records as the fit compares
//                    them.
//   --help, --version
// A per-step summary goes to standard error. The working directory is locked as cellfit locks
// it: while another program holds it, cellfit-simulate refuses. Exit status 0, 1 after a fatal
// input error, a usage error, a refused lock or a "Voltage data.txt" that cannot be written.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/cellmodel/protocol_cycle.hpp"
#include "cellfit/safety.hpp"
#include "cellfit/simulate.hpp"
#include "cellfit/textio.hpp"

namespace {

using cellfit::cellmodel::kParameterCount;
using cellfit::cellmodel::kStateSize;

constexpr const char* kVoltageDataFile = "Voltage data.txt";
constexpr int kMaxColumns = 200;  // the most records a measurement file may hold

struct StepSummary {
  int outputs = 0;
  double t = 0.0;
  double first_y7 = 0.0;
  double last_y7 = 0.0;
  int idid = 0;
};

struct Recorder {
  std::ostream* csv;
  StepSummary steps[3];
};

void write_row(std::ostream& csv, int step, int k, double t, const double* y) {
  char line[512];
  int n = std::snprintf(line, sizeof line, "%d,%d,%.17g", step, k, t);
  for (int i = 0; i < kStateSize; ++i) {
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ",%.17g", y[i]);
  }
  csv << line << '\n';
}

void record(void* context, int step, int k, double t, const double* y, int idid) {
  auto& r = *static_cast<Recorder*>(context);
  if (k == 0) return;  // the initial state is not a stored output
  write_row(*r.csv, step, k, t, y);
  StepSummary& s = r.steps[step - 1];
  if (k == 1) s.first_y7 = y[6];
  s.outputs = k;
  s.t = t;
  s.last_y7 = y[6];
  s.idid = idid;
}

bool parse_double(std::string_view text, double& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

constexpr const char* kUsage =
    "usage: cellfit-simulate [--output FILE] [--voltage-data] [--ndata N] [--protocol FILE] "
    "(GUESS_FILE | X1 X2 X3 X4 X5) | --help | --version";

int usage(const std::string& message) {
  std::cerr << "cellfit-simulate: " << message << "\n" << kUsage << "\n";
  return 1;
}

// "Voltage data.txt", an input of cellfit, replaced whole as cellfit's own results are: a link
// under the name is replaced, never followed. Throws safety::RunError when it cannot be written.
void write_voltage_file(const std::string& text) {
  for (const std::string& warning :
       cellfit::safety::write_file_atomically(kVoltageDataFile, text)) {
    std::cerr << "warning: " << warning << "\n";
  }
}

int write_voltage_data(const std::vector<double>& charge, const std::vector<double>& discharge) {
  std::ostringstream out;
  cellfit::textio::free_format_write(out, {static_cast<std::int32_t>(charge.size())});
  for (std::size_t i = 0; i < charge.size(); ++i) {
    cellfit::textio::free_format_write(out, {charge[i], discharge[i]});
  }
  write_voltage_file(out.str());
  return 0;
}

// The cycle of a protocol, through the library, as the fit simulates it; every output of its
// steps in the order the cycler ran them.
int run_protocol(const double* x, int ndata, const std::string& protocol_file,
                 const std::string& output_file, bool voltage_data) {
  const cellfit::cellmodel::IntegratorSettings settings =
      cellfit::cellmodel::read_integrator_settings();
  // --ndata beyond a measurement file's 200 records is for data to be made (an export logged
  // every few seconds), as without a protocol.
  const cellfit::cellmodel::ExperimentConditions experiment =
      cellfit::cellmodel::read_experiment_conditions(std::max(kMaxColumns, ndata));
  cellfit::CycleConditions conditions;
  conditions.current = experiment.current;
  conditions.charge_interval = experiment.charge_interval;
  conditions.discharge_interval = experiment.discharge_interval;
  conditions.records = ndata;
  conditions.outputs = std::min(experiment.nout, ndata);
  conditions.tolerances = {settings.relative_tolerance, settings.absolute_tolerance};
  cellfit::Vector5 point;
  std::copy(x, x + kParameterCount, point.begin());
  cellfit::Simulation simulation;
  try {
    conditions.protocol = cellfit::read_protocol(protocol_file);
    simulation = cellfit::simulate(point, conditions);
  } catch (const std::invalid_argument& error) {
    std::cout << "Fatal input error: " << error.what() << "\n";
    return 1;
  }

  std::ofstream file;
  if (!output_file.empty()) {
    file.open(output_file, std::ios::binary | std::ios::trunc);
    if (!file) {
      std::cerr << "cellfit-simulate: cannot open " << output_file << "\n";
      return 1;
    }
  }
  std::ostream& csv = output_file.empty() ? std::cout : file;
  csv << "step,k,t,y1,y2,y3,y4,y5,y6,y7\n";
  const struct {
    int number;
    const cellfit::SimulatedStep* step;
  } order[] = {{1, &simulation.charge},
               {2, &simulation.hold},
               {4, &simulation.rest_before_discharge},
               {3, &simulation.discharge},
               {5, &simulation.rest_after_discharge}};
  for (const auto& [number, step] : order) {
    for (std::size_t k = 0; k < step->times.size(); ++k) {
      write_row(csv, number, static_cast<int>(k + 1), step->times[k],
                step->states.data() + k * kStateSize);
    }
  }
  csv.flush();
  for (const auto& [number, step] : order) {
    const std::size_t n = step->times.size();
    char line[256];
    std::snprintf(
        line, sizeof line, "step %d (%s): %zu outputs, y7 %.9g -> %.9g, t = %.9g s, last IDID %d\n",
        number, cellfit::cellmodel::protocol_step_name(number), n,
        n > 0 ? step->states[kStateSize - 1] : 0.0, n > 0 ? step->states[n * kStateSize - 1] : 0.0,
        n > 0 ? step->times.back() : 0.0, step->idid);
    std::cerr << line;
  }
  if (simulation.failed_step != 0) {
    std::cerr << "the cycle failed in step " << simulation.failed_step << " ("
              << cellfit::cellmodel::protocol_step_name(simulation.failed_step) << ")\n";
  }
  return voltage_data ? write_voltage_data(simulation.charge_records, simulation.discharge_records)
                      : 0;
}

int run(int argc, char** argv) {
  std::string output_file;
  bool voltage_data = false;
  int ndata = 0;
  std::string protocol_file;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--output" || arg == "-o") {
      if (++i == argc) return usage("--output needs a file name");
      output_file = argv[i];
    } else if (arg == "--voltage-data") {
      voltage_data = true;
    } else if (arg == "--ndata") {
      if (++i == argc) return usage("--ndata needs a number");
      const std::string_view n = argv[i];
      const auto result = std::from_chars(n.data(), n.data() + n.size(), ndata);
      if (result.ec != std::errc() || result.ptr != n.data() + n.size() || ndata < 1) {
        return usage("--ndata needs a positive number");
      }
    } else if (arg == "--protocol") {
      if (++i == argc) return usage("--protocol needs a file name");
      protocol_file = argv[i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "Simulates one cycle of the cell with the \"daeinput.txt\" and \"Experimental "
                   "conditions.txt\" of the working directory and writes every stored output "
                   "as CSV.\n"
                << kUsage << "\n"
                << "  --output FILE   the CSV into FILE instead of standard output\n"
                << "  --voltage-data  also write \"Voltage data.txt\" from the charge and "
                   "discharge voltages\n"
                << "  --ndata N       output columns (default: NOUT of the conditions)\n"
                << "  --protocol FILE the cycle as measured, from a file in the layout of "
                   "\"Protocol.txt\": its limits and rests (steps 4 and 5 of the CSV: the rests "
                   "before and after the discharge)\n";
      return 0;
    } else if (arg == "--version") {
      std::cout << "cellfit-simulate " << CELLFIT_VERSION << "\n";
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-' && arg.substr(0, 2) == "--") {
      return usage("unknown option " + std::string(arg));
    } else {
      positional.push_back(arg);
    }
  }

  // The working directory is a fit's too (the transfer files, "Voltage data.txt"): one program
  // at a time in it, as for cellfit and cellfit-prepare; a signal removes the transfer files.
  const cellfit::safety::RunLock lock(".", "cellfit-simulate");
  const cellfit::safety::TerminationCleanup cleanup(cellfit::cellmodel::remove_transfer_files);
  double x[kParameterCount] = {};
  if (positional.size() == 1) {
    auto reader = cellfit::textio::FreeFormatReader::open(std::string(positional[0]),
                                                          cellfit::textio::unit::guess);
    for (double& xi : x) reader.read({&xi});
  } else if (positional.size() == static_cast<std::size_t>(kParameterCount)) {
    for (int i = 0; i < kParameterCount; ++i) {
      if (!parse_double(positional[static_cast<std::size_t>(i)], x[i])) {
        return usage("the five parameters must be numbers");
      }
    }
  } else {
    return usage("give a guess file or five parameters");
  }

  if (ndata == 0) {
    ndata = cellfit::cellmodel::read_experiment_conditions(kMaxColumns).nout;
  }
  if (!protocol_file.empty())
    return run_protocol(x, ndata, protocol_file, output_file, voltage_data);

  std::ofstream file;
  if (!output_file.empty()) {
    file.open(output_file, std::ios::binary | std::ios::trunc);
    if (!file) {
      std::cerr << "cellfit-simulate: cannot open " << output_file << "\n";
      return 1;
    }
  }
  Recorder recorder{output_file.empty() ? &std::cout : &file, {}};
  // With the CSV on standard output, the integrator's console lines go to standard error.
  cellfit::textio::ScopedConsoleRedirect console(std::cerr);
  *recorder.csv << "step,k,t,y1,y2,y3,y4,y5,y6,y7\n";

  const auto size = static_cast<std::size_t>(kStateSize) * static_cast<std::size_t>(ndata);
  std::vector<double> step1(size, 0.0), step2(size, 0.0), step3(size, 0.0);
  int idid = 0;
  cellfit::cellmodel::simulate_cycle(kParameterCount, x, idid, step1.data(), step2.data(),
                                     step3.data(), ndata, {record, &recorder});
  recorder.csv->flush();

  const char* names[3] = {"charge", "hold", "discharge"};
  for (int s = 0; s < 3; ++s) {
    const StepSummary& m = recorder.steps[s];
    char line[256];
    std::snprintf(line, sizeof line,
                  "step %d (%s): %d outputs, y7 %.9g -> %.9g, t = %.9g s, last IDID %d\n", s + 1,
                  names[s], m.outputs, m.first_y7, m.last_y7, m.t, m.idid);
    std::cerr << line;
  }

  if (voltage_data) {
    std::ostringstream out;
    cellfit::textio::free_format_write(out, {static_cast<std::int32_t>(ndata)});
    // Records beyond the end of a step repeat its last voltage, as the fit criterion does.
    const int reached1 = recorder.steps[0].outputs;
    const int reached3 = recorder.steps[2].outputs;
    for (int i = 0; i < ndata; ++i) {
      const auto column1 = static_cast<std::size_t>(std::max(0, std::min(i, reached1 - 1)));
      const auto column3 = static_cast<std::size_t>(std::max(0, std::min(i, reached3 - 1)));
      cellfit::textio::free_format_write(
          out, {step1[column1 * kStateSize + 6], step3[column3 * kStateSize + 6]});
    }
    write_voltage_file(out.str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const cellfit::textio::FatalInputError& error) {
    std::cout << "Fatal input error: " << error.what() << "\n";
    return 1;
  } catch (const cellfit::safety::RunError& error) {
    std::cout.flush();
    std::cerr << "cellfit-simulate: " << error.what() << "\n";
    return 1;
  }
}
