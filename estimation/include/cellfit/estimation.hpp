// The estimation driver: reads the measured voltages, bounds and starting guess, fits the
// simulated cycle to the measurement with the SQP optimizer and reports the result.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/safety.hpp"
#include "cellfit/sqp.hpp"

namespace cellfit::estimation {

inline constexpr int kParameterCount = 5;  // NB
inline constexpr int kMaxRecords = 200;    // capacity of MeasuredVoltages

// The criterion of a cycle whose discharge failed; no simulable point comes near it.
inline constexpr double kPenaltyCriterion = 1.0e13;

// Up to 200 records: (voltage matched with output i of step 1, with output i of step 3).
struct MeasuredVoltages {
  double record[kMaxRecords][2] = {};
};

// The driver's input files in the working directory. Each throws textio::FatalInputError,
// naming the file, when it cannot be read or holds a value the run cannot work with.
// "Voltage data.txt": the record count (a whole number, 3..200), then one read of two voltages
// per record. Every voltage must be finite and in (0, 5] V, with one exception: a column whose
// values from some record (not the first) on are all exactly 0 ended there, and those records
// are set to the column's last non-zero value. Returns the console line that says how many
// records of which column were treated so, or an empty string. Errors name the record, the
// column and the value.
std::string read_voltage_data(int& ndata, MeasuredVoltages& measured);
// The same for "Voltage data.txt" in `directory`: every report, and the notice, begins with
// the path directory / "Voltage data.txt" in place of the bare file name.
std::string read_voltage_data(const std::filesystem::path& directory, int& ndata,
                              MeasuredVoltages& measured);
// "bounds.txt": the parameter count (a whole number, must be 5), then one read of lower and
// upper bound per parameter. Errors, naming the parameter and the value: a bound that is not
// finite, a lower bound above its upper bound, an interval wider than the largest double or
// than kMaxBoundWidth.
void read_bounds(int& nb, double* lower, double* upper);
// The same for the bounds file at `file`: every report begins with the path as given.
void read_bounds(const std::filesystem::path& file, int& nb, double* lower, double* upper);

// The widest bound interval a run accepts. The gradient steps by 1e-4 of the interval and
// restores the parameter by subtracting the step again, which rounds the parameter to the
// precision of the step: at this width (a step of 100) it moves by at most about 1e-14 and
// stays in its bounds within rounding; at a width of 1e27 a parameter near 8 came back as 0,
// far outside them. No parameter of the model spans more than a few tens in its own units.
inline constexpr double kMaxBoundWidth = 1.0e6;

// Whether the final point x (nb parameters) lies in its bounds. Empty when it does, within the
// rounding that the gradient's restoring subtraction and the optimizer's clipped steps allow
// (a few units in the last place of the bounds and of the gradient's step); otherwise the
// reason for the console, naming the first parameter outside, e.g. "parameter 2 is 0, below
// its lower bound 8".
std::string describe_point_outside_bounds(int nb, const double* x, const double* lower,
                                          const double* upper);
// "guess.txt": one read of one value per parameter, no count line.
void read_guess(int nb, double* x);
// The same for the guess file at `file`.
void read_guess(const std::filesystem::path& file, int nb, double* x);

// Moves each x(i) outside [lower(i), upper(i)] to the nearer bound. Returns one console line
// per parameter moved, naming it, the value read from `file` and the bound used.
std::vector<std::string> clip_guess_to_bounds(int nb, double* x, const double* lower,
                                              const double* upper,
                                              const std::string& file = "guess.txt");

// Why the cycle cannot be simulated at x: simulates it once more with the cycle inputs of the
// run and an observer (console output of the simulation suppressed) and names the first step
// whose integrator call failed, with the output number, the time and the integrator code. For
// the report of a run whose criterion at the guess is the penalty.
std::string describe_cycle_failure(const cellmodel::IntegratorSettings& settings,
                                   const cellmodel::ExperimentConditions& conditions,
                                   const double* x, int nb, int ndata);

// The likely cause of a cycle that fails at an applied current far beyond the model cell's
// scale (more than 1 A, 20 times the largest of the examples: a current in mA written in A);
// empty for a current within it.
std::string current_beyond_model_scale(double current);

// What the fit criterion works with besides x and the measurement. Owned by the caller (the
// driver keeps one for the whole run): the cycle inputs, read once, and the code of the last
// integrator call of the latest simulation, which a simulation that makes no call leaves
// standing. Criteria with contexts of their own share nothing of it.
struct CriterionContext {
  cellmodel::IntegratorSettings settings;      // of "daeinput.txt"
  cellmodel::ExperimentConditions conditions;  // of "Experimental conditions.txt"
  int idid = 0;                                // 0 before the first simulation
  // The transfer-file simulation the program runs; tests substitute doubles.
  cellmodel::CycleSimulation simulation = cellmodel::simulate_cycle;
};

// The fit criterion at x: one cycle simulation with the inputs of `context` (through its
// transfer files in the working directory), then the sum over the ndata records of
// (measured - simulated)^2 of steps 1 and 3, divided by W = 2 * ndata - 5; 1.0e13 when the
// last integrator call of step 3 failed. A record beyond the end of a step is compared with
// the last voltage the step reached. context.idid receives the simulation's codes.
void objective_function(const double* x, int nb, int ndata, const MeasuredVoltages& measured,
                        double& f, CriterionContext& context);

// Forward-difference gradient of the criterion, step (upper - lower) * 1.0e-4 per parameter;
// x is perturbed and restored. All zeros without simulation when f is NaN; element i is 0
// without simulation when lower(i) == upper(i).
void numerical_gradient(double* x, const double* lower, const double* upper, const double& f,
                        int nb, int ndata, const MeasuredVoltages& measured, double* gradient,
                        CriterionContext& context);

// The setting of every run of the program in a working directory.
// Runs `body` and returns its exit status. Every exception that leaves it is reported on the
// console as one line and turned into exit status 1: textio::FatalInputError as
// "Fatal input error: <report>", safety::RunError as its report, std::bad_alloc as
// "Fatal error: out of memory", any other exception as "Fatal error: <what>".
int run_reporting_errors(const std::function<int()>& body);

// The usual setting of a run: the error reports of run_reporting_errors around the lock of
// the working directory (safety::RunLock) and the termination cleanup
// (safety::TerminationCleanup, which removes the transfer files too), in this order; once the
// lock is held, transfer files that a killed run left are removed
// (cellmodel::remove_transfer_files).
// `body` receives the lock's warning line (usually empty) to print before the banner.
int run_in_working_directory(const std::function<int(const std::string& lock_warning)>& body);

// The collaborators of the run: the criterion, its gradient and the optimizer. The program
// uses the defaults; tests substitute scripted doubles.
struct EstimationServices {
  using Objective = void (*)(const double* x, int nb, int ndata, const MeasuredVoltages& measured,
                             double& f, CriterionContext& context);
  using Gradient = void (*)(double* x, const double* lower, const double* upper, const double& f,
                            int nb, int ndata, const MeasuredVoltages& measured, double* gradient,
                            CriterionContext& context);
  using Optimizer = void (*)(const int& m, const int& meq, const int& la, const int& n, double* x,
                             const double* xl, const double* xu, const double& f, const double* cv,
                             double* g, double* a, double& acc, int& iter, int& mode, double* w,
                             const int& len_w, int* jw, const int& len_jw);
  Objective objective = objective_function;
  Gradient gradient = numerical_gradient;
  Optimizer optimizer = sqp::sqp_minimize;
};

// The whole run in the current working directory, under run_in_working_directory (one run
// per directory, cleanup on SIGINT, SIGTERM and SIGHUP, every error reported): reads
// "Voltage data.txt", "bounds.txt", "guess.txt", "daeinput.txt" and
// "Experimental conditions.txt" and checks them; prints before the banner one line for each
// notice (zero padding, a guess moved into its bounds, a relative tolerance below 1e-9);
// evaluates the criterion and gradient at the guess and stops there if the cycle cannot be
// simulated; prints the banner, drives the optimizer until it reports mode 0 or an error
// mode, prints the report and writes "Estimated parameters.csv" with write_file_atomically.
// Returns the process exit status: 0 after writing the result of a converged run; 2 after
// writing the last iterate of a run the optimizer stopped with an error mode, whose final
// criterion is the penalty or whose final point is outside the bounds (the report says why in
// place of "Optimal solution found"); 1
// after an error (reported on the console; no result file is written, an existing one stays
// as it was). "daeinput.txt" and "Experimental conditions.txt" are read once, before the first
// evaluation: every cycle of the run simulates those values.
int run_estimation(const EstimationServices& services = {});

// How well the data determine the parameters, from the Jacobian of the residual vector at an
// estimate (Gauss-Newton): covariance = s^2 (J'J)^-1 with s^2 = sum of squares / (2N - 5).
struct FitStatistics {
  double sum_of_squares = 0.0;     // of the residual vector at the estimate
  double residual_variance = 0.0;  // sum_of_squares / (2N - 5)
  int rows_used = 0;               // Jacobian rows that every evaluation could supply
  bool singular = false;           // J'J could not be inverted; the fields below are NaN
  double standard_error[kParameterCount] = {};
  double correlation[kParameterCount][kParameterCount] = {};
};

// Residual vector r(x) of `count` elements; an element the model cannot supply at x (a
// simulated output that was not reached) is NaN.
using ResidualVector = void (*)(void* context, const double* x, double* r);

// Statistics at x from central differences with steps step[j] (the j-th column of J is
// (r(x + step_j) - r(x - step_j)) / (2 step_j)). Rows that are NaN in any evaluation are left
// out of J; the sum of squares is that of r(x) with NaN elements counted as 0. The divisor
// 2N - 5 takes N = count / 2 records of two residuals each.
FitStatistics fit_statistics(const double* x, const double* step, int count,
                             ResidualVector residuals, void* context);

}  // namespace cellfit::estimation
