// The cell model and the simulation of one charge / voltage-hold / discharge cycle.
//
// The cell state is seven doubles y1..y7: two species pairs (y1, y2 at the anode, y3, y4 at
// the cathode), two proton amounts (y5, y6) and y7, the cell voltage in steps 1 and 3 and the
// cell current in step 2. Arrays are pointers to element 1 of their 1-based numbering.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace cellfit::cellmodel {

inline constexpr int kStateSize = 7;          // NEQ
inline constexpr int kDifferentialCount = 6;  // n_diff: y1..y6
inline constexpr int kAlgebraicCount = 1;     // n_alg: y7
inline constexpr int kParameterCount = 5;     // x1..x5

inline constexpr const char* kDaeInputFile = "daeinput.txt";
inline constexpr const char* kExperimentConditionsFile = "Experimental conditions.txt";
inline constexpr const char* kChargeTransferFile = "ICsCV.txt";  // step 1 -> step 2
inline constexpr const char* kHoldTransferFile = "ICs11.txt";    // step 2 -> step 3

// The step ends: the single-precision values nearest to 1.7, 0.0003 and 0.8, widened.
inline constexpr double kChargeEndVoltage = 1.7000000476837158;
inline constexpr double kHoldEndCurrent = 3.0000001424923539e-4;
inline constexpr double kDischargeEndVoltage = 0.80000001192092896;

// The voltage held in step 2 (the double nearest to 1.7).
inline constexpr double kHoldVoltage = 1.7;

// ---------------------------------------------------------------------------------------
// Inputs of a cycle simulation

// "daeinput.txt": four read statements.
struct IntegratorSettings {
  int n_diff = 0;  // must be 6
  int n_alg = 0;   // must be 1
  double relative_tolerance = 0.0;
  double absolute_tolerance = 0.0;
};

// "Experimental conditions.txt": four read statements.
struct ExperimentConditions {
  double current = 0.0;             // I, A: flows in step 1, -I in step 3
  double charge_interval = 0.0;     // output interval of steps 1 and 2, s
  double discharge_interval = 0.0;  // output interval of step 3, s
  int nout = 0;                     // greatest number of integrator calls per step, 1..NDATA
};

// Read the file of the working directory, one value per read statement (the counts as whole
// numbers). Throw textio::FatalInputError for an unreadable file and, naming the file and the
// value, for values no cycle can be simulated with: n_diff other than 6, n_alg other than 1,
// a tolerance negative or not finite, both tolerances 0, a relative tolerance of 1 or more;
// a current of 0 or not finite, an output interval not finite or not positive, NOUT outside
// 1..ndata. A run reads them once and hands them to every cycle it simulates (the
// simulate_cycle overloads that take them).
IntegratorSettings read_integrator_settings();
// The same for the tolerances file at `file`: every report begins with the path as given.
IntegratorSettings read_integrator_settings(const std::filesystem::path& file);
ExperimentConditions read_experiment_conditions(int ndata);
// The same for "Experimental conditions.txt" in `directory`: every report begins with the
// path directory / "Experimental conditions.txt" in place of the bare file name.
ExperimentConditions read_experiment_conditions(const std::filesystem::path& directory, int ndata);

// Below this relative tolerance the error test can ask for more than the residuals resolve:
// at some parameters the discharge voltage carries rounding noise of a few 1e-10 V (the
// cathode's kinetic term subtracts two nearly equal numbers there), and its simulation fails.
inline constexpr double kRoundingNoiseTolerance = 1.0e-9;

// How often a step of a cycle continues a call that spent its 500 steps before its output time
// (IDID = -1), as the integrator's contract allows (INFO(1) = 1: another 500 steps), when its
// workspace continues so (continue_past_step_limit: the cycles of the least-squares fit); the
// specified cycle ends the step at its first IDID = -1. So a step takes at most 2000 steps more
// than the specified rule allows, 6000 a cycle.
// Where a call needs more than 500 steps over the bounds: a hold that begins after a charge that
// never reached its end voltage and had nearly used up one species (y3 about 1e-5 of 100), whose
// current falls to just above the hold's end current in a fast transient that the error weight
// of that small amount (rtol y3 + atol, about 1e-13) resolves in steps of milliseconds; one
// continued call ends it (about 530 steps in all at 1e-8 and 1e-10). The other calls that spend
// 500 steps are discharges that begin below their end voltage (a low E0 and a high R) and so
// never meet it: they run until y1 is used up and the voltage leaves the model's range, where a
// continued call ends with IDID = -6. The budget keeps what those cost to a few cycles' worth.
inline constexpr int kContinuedCallsPerStep = 4;

// The one console line that warns of a relative tolerance below kRoundingNoiseTolerance;
// empty when there is none to give.
std::string tolerance_warning(const IntegratorSettings& settings);

// ---------------------------------------------------------------------------------------
// Model equations (the integrator's ResidualFunction and RootFunction contracts)

// What the residuals take from outside the state: handed over as XDATA.
struct ModelData {
  double current = 0.0;  // I of the experiment conditions
};

// GVAL(1..7) of step 1 (current I flows, y7 the voltage), step 2 (voltage held at 1.7, y7 the
// current) and step 3 (current -I, y7 the voltage). Read Y(1..7), YPRIME(1..6), RDATA(1..5) =
// x1..x5 and, in steps 1 and 3, XDATA as a ModelData; T, CFAC and IDATA are not used and IRES
// is never changed. Outside the domain of ln and sqrt the results are NaN or infinite.
void residual_step1(const double& T, const double* Y, const double* YPRIME, const double& CFAC,
                    double* GVAL, int& IRES, double* RDATA, int* IDATA, void* XDATA);
void residual_step2(const double& T, const double* Y, const double* YPRIME, const double& CFAC,
                    double* GVAL, int& IRES, double* RDATA, int* IDATA, void* XDATA);
void residual_step3(const double& T, const double* Y, const double* YPRIME, const double& CFAC,
                    double* GVAL, int& IRES, double* RDATA, int* IDATA, void* XDATA);

// RVAL(1) = Y(7) - the step's end value (kChargeEndVoltage, kHoldEndCurrent,
// kDischargeEndVoltage); NRT = 1.
void root_step1(const int& NEQ, const double& T, const double* Y, const double* YPRIME,
                const int& NRT, double* RVAL, double* RDATA, int* IDATA, void* XDATA);
void root_step2(const int& NEQ, const double& T, const double* Y, const double* YPRIME,
                const int& NRT, double* RVAL, double* RDATA, int* IDATA, void* XDATA);
void root_step3(const int& NEQ, const double& T, const double* Y, const double* YPRIME,
                const int& NRT, double* RVAL, double* RDATA, int* IDATA, void* XDATA);

// ---------------------------------------------------------------------------------------
// Transfer files

// Removes "ICsCV.txt" and "ICs11.txt" from the working directory where each is a regular file
// or a symbolic link (a link itself, never its target); a directory or anything else of those
// names is left alone. Only system calls that are safe in a signal handler.
void remove_transfer_files() noexcept;

// Reads seven doubles from the transfer file `file_name` (connection `unit`) in one read
// statement into Y(1..7) and deletes the file. Returns false and leaves Y unchanged when the
// file is missing or ends before the seventh value. A syntax or conversion error throws
// textio::FatalInputError; the file is deleted then too.
bool read_transfer_state(const char* file_name, int unit, double* Y);

// ---------------------------------------------------------------------------------------
// Cycle simulation

// Sees every state of a simulation: the initial state of step s (1..3) as output k = 0 at
// t = 0 before its first integrator call (its y7 only the starting guess that the integrator
// makes consistent), then output k = 1..NOUT after the k-th call, at the time T that the
// call returned (the k-th repeated sum of the output interval, or the root time), with that
// call's idid. Called after the step's hand-over (its transfer file) holds the output.
struct CycleObserver {
  using Callback = void (*)(void* context, int step, int k, double t, const double* y, int idid);
  Callback callback = nullptr;
  void* context = nullptr;
};

// Simulates the three steps of one cycle for the parameter vector x (nb = 5 values) with the
// integrator settings and experiment conditions given: runs steps 1, 2 and 3 (always all
// three) and stores the state after the k-th integrator call of step s in column k of the
// 7 x ndata column-major array step1, step2 or step3; later columns are not touched. idid
// receives the code of every integrator call; on return it holds that of the last call of step
// 3. A failing call ends its step after printing its code on the console. Step 2 starts from
// the state that "ICsCV.txt" in the working directory carries from step 1, step 3 from the one
// of "ICs11.txt"; neither file remains afterwards. Every state reaches `observer`.
// Throws std::invalid_argument, before any file is touched, for counts the cell model does not
// have (n_diff other than 6, n_alg other than 1) or more outputs than columns (NOUT > ndata),
// and textio::FatalInputError when a transfer file cannot be written or read; no transfer file
// is left behind then.
void simulate_cycle(const IntegratorSettings& settings, const ExperimentConditions& conditions,
                    int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
                    int ndata, const CycleObserver& observer);
void simulate_cycle(const IntegratorSettings& settings, const ExperimentConditions& conditions,
                    int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
                    int ndata);

// The same, reading "daeinput.txt" and "Experimental conditions.txt" in the working directory
// at every call first (read_integrator_settings, read_experiment_conditions; their errors
// propagate, and no transfer file is left behind then either).
void simulate_cycle(int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
                    int ndata, const CycleObserver& observer);
void simulate_cycle(int nb, const double* x, int& idid, double* step1, double* step2, double* step3,
                    int ndata);

// A cycle simulation with given inputs, as the fit criterion runs it: simulate_cycle, or a test
// double with its signature.
using CycleSimulation = void (*)(const IntegratorSettings& settings,
                                 const ExperimentConditions& conditions, int nb, const double* x,
                                 int& idid, double* step1, double* step2, double* step3, int ndata,
                                 const CycleObserver& observer);

// What each step of a cycle did.
struct CycleOutcome {
  int outputs[3] = {};  // columns stored by steps 1, 2 and 3
  int idid[3] = {};     // what the IDID variable held after each step: its last call's code
};

class CycleWorkspace;

// simulate_cycle with the state handed from step to step in memory instead of the transfer
// files, rounded exactly as they round it (formatted as the transfer write formats it and read
// back as the next step reads the file), so that outputs, idid and console lines are bit for
// bit those of simulate_cycle with the same inputs; no file is touched. A state that a
// transfer file cannot carry (not finite) throws the textio::FatalInputError that reading the
// file would throw. Works in `workspace`: after its construction nothing is allocated (apart
// from that report). Throws std::invalid_argument as simulate_cycle does. Returns what each
// step did.
CycleOutcome simulate_cycle_in_memory(const IntegratorSettings& settings,
                                      const ExperimentConditions& conditions,
                                      CycleWorkspace& workspace, int nb, const double* x, int& idid,
                                      double* step1, double* step2, double* step3, int ndata,
                                      const CycleObserver& observer = {});

// Everything an in-memory cycle works in besides its inputs and outputs: the integrator's
// option vector, work arrays and tolerance vectors, the state, the integrator's context
// (message settings, root-search state) and the two hand-overs. Owned by the caller and
// reused from cycle to cycle; one workspace serves one simulation at a time, and simulations
// in different workspaces share nothing mutable, so they may run on different threads.
class CycleWorkspace {
 public:
  CycleWorkspace();
  ~CycleWorkspace();
  CycleWorkspace(CycleWorkspace&&) noexcept;
  CycleWorkspace& operator=(CycleWorkspace&&) noexcept;

  // Whether the cycles of this workspace print on the console (on by default): the
  // integrator's messages and the code of a failed step. Off, a failing trial point of a fit
  // that runs many cycles at once says nothing; what failed is still in the CycleOutcome.
  void set_console_messages(bool on);

  // Whether a call that spent its 500 steps before its output time is continued, up to
  // kContinuedCallsPerStep times a step (off by default: the specified cycle's rule).
  void continue_past_step_limit(bool on);

 private:
  friend CycleOutcome simulate_cycle_in_memory(const IntegratorSettings&,
                                               const ExperimentConditions&, CycleWorkspace&, int,
                                               const double*, int&, double*, double*, double*, int,
                                               const CycleObserver&);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cellfit::cellmodel
