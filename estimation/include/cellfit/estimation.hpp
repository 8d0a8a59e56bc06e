// The estimation driver: reads the measured voltages, bounds and starting guess, fits the
// simulated cycle to the measurement with the SQP optimizer and reports the result.
#pragma once

#include "cellfit/sqp.hpp"

namespace cellfit::estimation {

inline constexpr int kParameterCount = 5;  // NB
inline constexpr int kMaxRecords = 200;    // capacity of MeasuredVoltages

// Up to 200 records: (voltage matched with output i of step 1, with output i of step 3).
struct MeasuredVoltages {
  double record[kMaxRecords][2] = {};
};

// The fit criterion at x: one cycle simulation, then the sum over the ndata records of
// (measured - simulated)^2 of steps 1 and 3, divided by W = 2 * ndata - 5; 1.0e13 when the
// last integrator call of step 3 failed.
void objective_function(const double* x, int nb, int ndata, const MeasuredVoltages& measured,
                        double& f);

// Forward-difference gradient of the criterion, step (upper - lower) * 1.0e-4 per parameter;
// x is perturbed and restored. All zeros without simulation when f is NaN; element i is 0
// without simulation when lower(i) == upper(i).
void numerical_gradient(double* x, const double* lower, const double* upper, const double& f,
                        int nb, int ndata, const MeasuredVoltages& measured, double* gradient);

// The collaborators of the run: the criterion, its gradient and the optimizer. The program
// uses the defaults; tests substitute scripted doubles.
struct EstimationServices {
  using Objective = void (*)(const double* x, int nb, int ndata, const MeasuredVoltages& measured,
                             double& f);
  using Gradient = void (*)(double* x, const double* lower, const double* upper, const double& f,
                            int nb, int ndata, const MeasuredVoltages& measured, double* gradient);
  using Optimizer = void (*)(const int& m, const int& meq, const int& la, const int& n, double* x,
                             const double* xl, const double* xu, const double& f, const double* cv,
                             double* g, double* a, double& acc, int& iter, int& mode, double* w,
                             const int& len_w, int* jw, const int& len_jw);
  Objective objective = objective_function;
  Gradient gradient = numerical_gradient;
  Optimizer optimizer = sqp::sqp_minimize;
};

// The whole run in the current working directory: reads "Voltage data.txt", "bounds.txt" and
// "guess.txt", evaluates the criterion and gradient at the guess, prints the banner, drives
// the optimizer until it reports mode 0, prints the report and writes
// "Estimated parameters.csv". Returns the process exit status: 0 after writing the result
// file, 1 after a fatal input error (reported on the console; no result file is written, an
// existing one stays as it was).
int run_estimation(const EstimationServices& services = {});

}  // namespace cellfit::estimation
