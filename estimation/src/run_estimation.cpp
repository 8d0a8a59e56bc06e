#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/safety.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::estimation {
namespace {

constexpr const char* kResultFile = "Estimated parameters.csv";

// Workspace lengths of the optimizer for 5 variables and no general constraints.
constexpr int kRealWorkspaceLength = 411;
constexpr int kIntegerWorkspaceLength = 12;

// Everything the run keeps from start to end; zero before the inputs are read.
struct DriverData {
  MeasuredVoltages measured;
  int ndata = 0;
  int nb = 0;
  double lower[kParameterCount] = {};
  double upper[kParameterCount] = {};
  double x[kParameterCount] = {};
  double f = 0.0;
  double gradient[kParameterCount + 1] = {};  // element 6 belongs to the optimizer
  int mode = 0;
  double constraint_values[1] = {};
  double constraint_matrix[kParameterCount + 1] = {};
  double real_workspace[kRealWorkspaceLength] = {};
  int integer_workspace[kIntegerWorkspaceLength] = {};
  CriterionContext criterion;  // the cycle inputs and the criterion's last integrator code
};

constexpr std::string_view kBlankLine41 = "                                         ";
constexpr std::string_view kBlankLine24 = "                        ";

void print(std::initializer_list<textio::WriteItem> items) {
  textio::free_format_write(textio::console(), items);
}

void print_banner() {
  print({kBlankLine41});
  print({"cellfit 0.1.0"});
  print({kBlankLine41});
  print({"Flow cell parameter estimation from cycling voltages"});
  print({"Rate constants, formal potential, proton diffusion, resistance"});
  print({kBlankLine41});
  print({"Charge, voltage hold and discharge simulated as DAEs by BDF;"});
  print({"simulated voltages fitted to the measured ones by SQP"});
  print({"within the parameter bounds (least squares)"});
  print({kBlankLine41});
}

// The physical values the report shows: three of the variables are negative logarithms.
struct PhysicalParameters {
  double rate_anode, rate_cathode, formal_potential, proton_diffusion, resistance;
};

// The five labelled lines shared by the console report and the result file.
void write_parameter_lines(std::ostream& out, const PhysicalParameters& p) {
  textio::free_format_write(out, {"Rate constant at anode:", p.rate_anode});
  textio::free_format_write(out, {"Rate constant at cathode:", p.rate_cathode});
  textio::free_format_write(out, {"Formal potential:", p.formal_potential});
  textio::free_format_write(out, {"Diffusion coefficient of protons:", p.proton_diffusion});
  textio::free_format_write(out, {"Cell resistance excluding the membrane:", p.resistance});
}

// Returns the exit status: 0 when the optimizer converged to a point the cycle can be
// simulated at, 2 when it did not.
int run(const EstimationServices& services, DriverData& d, const std::string& lock_warning) {
  const std::string padding_note = read_voltage_data(d.ndata, d.measured);
  read_bounds(d.nb, d.lower, d.upper);
  read_guess(d.nb, d.x);
  // Read and checked here once, before anything is evaluated, so that values no cycle can be
  // simulated with end the run with their file named; every cycle of the run simulates this
  // one experiment.
  d.criterion.settings = cellmodel::read_integrator_settings();
  d.criterion.conditions = cellmodel::read_experiment_conditions(d.ndata);

  // The notices of the inputs, one line each, before the banner.
  for (const std::string& line : {lock_warning, padding_note}) {
    if (!line.empty()) print({std::string_view(line)});
  }
  for (const std::string& line : clip_guess_to_bounds(d.nb, d.x, d.lower, d.upper)) {
    print({std::string_view(line)});
  }
  if (const std::string warning = cellmodel::tolerance_warning(d.criterion.settings);
      !warning.empty()) {
    print({std::string_view(warning)});
  }

  // The criterion and its gradient always come as a pair: the gradient reuses F.
  const auto evaluate = [&] {
    services.objective(d.x, d.nb, d.ndata, d.measured, d.f, d.criterion);
    services.gradient(d.x, d.lower, d.upper, d.f, d.nb, d.ndata, d.measured, d.gradient,
                      d.criterion);
  };

  evaluate();
  // Every point the optimizer would try from here gets the penalty too, its gradient is 0,
  // and the guess would come back as the "optimal" answer.
  if (!(d.f < kPenaltyCriterion))
    throw safety::RunError(
        describe_cycle_failure(d.criterion.settings, d.criterion.conditions, d.x, d.nb, d.ndata));
  print_banner();

  // Set once: the optimizer replaces acc by |acc| and counts iterations in iter.
  double accuracy = 1.0e-9;
  int iteration_limit = 1000;
  const int constraint_count = 0;
  const int equality_count = 0;
  const int leading_dimension = 1;
  const int variable_count = kParameterCount;
  for (;;) {
    services.optimizer(constraint_count, equality_count, leading_dimension, variable_count, d.x,
                       d.lower, d.upper, d.f, d.constraint_values, d.gradient, d.constraint_matrix,
                       accuracy, iteration_limit, d.mode, d.real_workspace, kRealWorkspaceLength,
                       d.integer_workspace, kIntegerWorkspaceLength);
    print({"Mode :", static_cast<std::int32_t>(d.mode)});
    if (d.mode == -2) {
      evaluate();
      print({"Objective Function", d.f});
    } else if (d.mode == -1) {
      print({"Numerical Gradient is supplied"});
      evaluate();
      print({"Objective Function", d.f});
    } else if (d.mode == 0) {
      break;
    } else if (d.mode == 1) {
      evaluate();
      print({"Objective Function", d.f});
    } else {
      // An error return (2 to 9, or a workspace too short): the optimizer has ended its run
      // at the current iterate. Handed back, the mode would read as "f supplied" (a positive
      // one) and the optimizer would go on from a state that has ended; after the iteration
      // limit (9) every further iteration returns 9 again, so the run would never end.
      break;
    }
  }

  // The evaluation at the final point comes after the line that says how the run ended, but
  // that line depends on its criterion: the console output of the evaluation is held back and
  // printed after the line, in its place.
  std::ostringstream final_messages;
  {
    const textio::ScopedConsoleRedirect hold_back(final_messages);
    evaluate();
  }
  const bool simulable = d.f < kPenaltyCriterion;
  // The optimizer keeps its iterates in the bounds, but the gradient's restoring subtraction
  // is trusted only within rounding: a point outside is no solution, whatever the mode says.
  const std::string outside = describe_point_outside_bounds(d.nb, d.x, d.lower, d.upper);
  print({kBlankLine24});
  if (d.mode != 0) {
    print({"Optimizer stopped without a solution, mode", static_cast<std::int32_t>(d.mode)});
  } else if (!simulable) {
    print(
        {"Optimizer stopped without a solution: the cycle cannot be simulated at its final "
         "point (the criterion is the penalty)"});
  } else if (!outside.empty()) {
    const std::string line =
        "Optimizer stopped without a solution: its final point is outside the bounds (" + outside +
        ")";
    print({std::string_view(line)});
  } else {
    print({"Optimal solution found: "});
  }
  textio::console() << final_messages.str();
  print({kBlankLine24});
  print({"Objective Function: ", d.f});
  print({kBlankLine24});
  print({"Optimized Variables: "});
  const PhysicalParameters p{std::exp(-d.x[0]), std::exp(-d.x[1]), d.x[2], std::exp(-d.x[3]),
                             d.x[4]};
  write_parameter_lines(textio::console(), p);

  std::ostringstream result;
  textio::free_format_write(result, {"Objective Function: ", d.f});
  textio::free_format_write(result, {"Optimized Variables: "});
  write_parameter_lines(result, p);
  for (const std::string& warning : safety::write_file_atomically(kResultFile, result.str())) {
    const std::string line = "Warning: " + warning;
    print({std::string_view(line)});
  }
  return d.mode == 0 && simulable && outside.empty() ? 0 : 2;
}

}  // namespace

int run_estimation(const EstimationServices& services) {
  return run_in_working_directory([&](const std::string& lock_warning) {
    // Large (the optimizer's workspace and the measured table): kept off the stack, and fresh
    // for every run so that values the input files leave unset read as zero.
    auto data = std::make_unique<DriverData>();
    return run(services, *data, lock_warning);
  });
}

}  // namespace cellfit::estimation
