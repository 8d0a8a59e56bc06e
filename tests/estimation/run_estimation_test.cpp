// The estimation driver against scripted doubles of the criterion, the gradient and the
// optimizer: the console sequence, the evaluation pairs, the optimizer's arguments and the
// result file, byte for byte; and the input checks that stop a run before it starts.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cellfit/estimation.hpp"
#include "cellfit/textio.hpp"
#include "test_support.hpp"

namespace cellfit::estimation {
namespace {

using cellfit::testing::ReadFile;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

// What the doubles saw, in call order.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<double> gradient_f;  // the F each gradient call received
  int optimizer_calls = 0;
};
Recorder* recorder = nullptr;

// How the criterion double departs from x3 + x5 in the test at hand.
enum class Criterion {
  normal,
  penalty_at_final_point,
  penalty_everywhere,
  throws_bad_alloc,
  throws
};
Criterion criterion = Criterion::normal;
std::vector<double> first_x;  // the point of the first evaluation

// The criterion of the doubles: x3 + x5, so the scripted optimizer controls it through x.
void fake_objective(const double* x, int nb, int ndata, const MeasuredVoltages& measured, double& f,
                    CriterionContext& context) {
  // The cycle inputs were read before the first evaluation.
  EXPECT_EQ(context.settings.absolute_tolerance, 1.0e-10);
  EXPECT_EQ(context.conditions.nout, 3);
  EXPECT_EQ(nb, 5);
  EXPECT_EQ(ndata, 3);
  EXPECT_EQ(measured.record[2][1], 0.75);
  if (first_x.empty()) first_x.assign(x, x + 5);
  f = x[2] + x[4];
  recorder->calls.push_back("objective");
  switch (criterion) {
    case Criterion::normal:
      break;
    case Criterion::penalty_at_final_point:
      if (x[2] == 1.5) f = 1.0e13;  // the point the scripted optimizer ends at
      break;
    case Criterion::penalty_everywhere:
      f = 1.0e13;
      break;
    case Criterion::throws_bad_alloc:
      throw std::bad_alloc();
    case Criterion::throws:
      throw std::runtime_error("something unforeseen");
  }
}

void fake_gradient(double* /*x*/, const double* lower, const double* upper, const double& f,
                   int /*nb*/, int /*ndata*/, const MeasuredVoltages& /*measured*/,
                   double* gradient, CriterionContext& /*context*/) {
  EXPECT_EQ(lower[4], 0.0);
  EXPECT_EQ(upper[4], 1.0);
  for (int i = 0; i < 5; ++i) gradient[i] = i + 1.0;
  recorder->gradient_f.push_back(f);
  recorder->calls.push_back("gradient");
}

// Returns the modes of `error_script` when it is set, and otherwise 1, -1, -2 and 0; it moves
// x on the first return and on the return of mode 0.
std::vector<int> error_script;

void scripted_optimizer(const int& m, const int& meq, const int& la, const int& n, double* x,
                        const double* /*xl*/, const double* /*xu*/, const double& /*f*/,
                        const double* /*cv*/, double* g, double* /*a*/, double& acc, int& iter,
                        int& mode, double* /*w*/, const int& len_w, int* /*jw*/,
                        const int& len_jw) {
  EXPECT_EQ(m, 0);
  EXPECT_EQ(meq, 0);
  EXPECT_EQ(la, 1);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(len_w, 411);
  EXPECT_EQ(len_jw, 12);
  EXPECT_EQ(g[4], 5.0);  // the gradient of the pair before this call
  const int call = ++recorder->optimizer_calls;
  recorder->calls.push_back("optimizer");
  if (call == 1) {
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(acc, 1.0e-9);
    EXPECT_EQ(iter, 1000);
    iter = 1;  // the driver must hand back what the optimizer left
    x[2] = 1.25;
    mode = 1;
    return;
  }
  if (!error_script.empty()) {
    ASSERT_LE(static_cast<std::size_t>(call), error_script.size() + 1)
        << "called after mode " << error_script.back();
    mode = error_script[static_cast<std::size_t>(call - 2)];
    return;
  }
  switch (call) {
    case 2:
      EXPECT_EQ(iter, 1);
      mode = -1;
      return;
    case 3:
      mode = -2;
      return;
    default:
      x[0] = 0.0;
      x[1] = 0.0;
      x[2] = 1.5;
      x[3] = 0.0;
      x[4] = 0.25;
      mode = 0;
      return;
  }
}

constexpr const char* kBlank41 = "                                         ";
constexpr const char* kBlank24 = "                        ";

// The bounds hold the point the scripted optimizer ends at, (0, 0, 1.5, 0, 0.25).
void WriteValidInputs() {
  WriteFile("Voltage data.txt", "3\n1.5 0.5\n1.6, 0.6\n1.7 0.75\n9 9\n");
  WriteFile("bounds.txt", "5\n0 16\n0 16\n1.0 1.6\n0 23\n0 1\n");
  WriteFile("guess.txt", "10 99\n12\n1.3\n20\n0.5\n");
  WriteFile("daeinput.txt", "6\n1\n1e-8\n1e-10\n");
  WriteFile("Experimental conditions.txt", "0.02\n21\n23\n3\n");
}

// One run with the doubles, recording into `seen`; returns the exit status.
int RunWithDoubles(Recorder& seen, std::string& console_text) {
  recorder = &seen;
  std::ostringstream console;
  int status = -1;
  {
    textio::ScopedConsoleRedirect capture(console);
    status = run_estimation({fake_objective, fake_gradient, scripted_optimizer});
  }
  recorder = nullptr;
  criterion = Criterion::normal;
  console_text = console.str();
  return status;
}

// The console text before the banner's first line.
std::string BeforeBanner(const std::string& console) {
  return console.substr(0, console.find(std::string(" ") + kBlank41 + "\r\n cellfit 0.1.0"));
}

TEST(RunEstimation, ConsoleSequenceAndResultFileFollowTheOptimizer) {
  ScratchDirectory dir;
  WriteValidInputs();
  Recorder seen;
  std::string console;
  EXPECT_EQ(RunWithDoubles(seen, console), 0);

  const std::string line = "\r\n";
  std::string expected;
  for (const char* banner :
       {kBlank41, "cellfit 0.1.0", kBlank41, "Flow cell parameter estimation from cycling voltages",
        "Rate constants, formal potential, proton diffusion, resistance", kBlank41,
        "Charge, voltage hold and discharge simulated as DAEs by BDF;",
        "simulated voltages fitted to the measured ones by SQP",
        "within the parameter bounds (least squares)", kBlank41}) {
    expected += std::string(" ") + banner + line;
  }
  const std::string f_175 = "   1.75000000000000     ";
  expected += " Mode :           1" + line + " Objective Function" + f_175 + line;
  expected += " Mode :          -1" + line + " Numerical Gradient is supplied" + line +
              " Objective Function" + f_175 + line;
  expected += " Mode :          -2" + line + " Objective Function" + f_175 + line;
  expected += " Mode :           0" + line;
  const std::string report_values =
      " Rate constant at anode:   1.00000000000000     " + line +
      " Rate constant at cathode:   1.00000000000000     " + line +
      " Formal potential:   1.50000000000000     " + line +
      " Diffusion coefficient of protons:   1.00000000000000     " + line +
      " Cell resistance excluding the membrane:  0.250000000000000     " + line;
  expected += std::string(" ") + kBlank24 + line + " Optimal solution found: " + line;
  expected += std::string(" ") + kBlank24 + line + " Objective Function:    1.75000000000000     " +
              line + " " + kBlank24 + line + " Optimized Variables: " + line + report_values;
  EXPECT_EQ(console, expected);

  EXPECT_EQ(ReadFile("Estimated parameters.csv"), " Objective Function:    1.75000000000000     " +
                                                      line + " Optimized Variables: " + line +
                                                      report_values);

  // Pairs, criterion first: at the guess, after modes 1, -1 and -2, and at the final point.
  const std::vector<std::string> pair = {"objective", "gradient"};
  std::vector<std::string> calls_expected = pair;
  for (const char* step : {"1", "-1", "-2", "0"}) {
    calls_expected.push_back("optimizer");
    if (std::string(step) != "0") {
      calls_expected.insert(calls_expected.end(), pair.begin(), pair.end());
    }
  }
  calls_expected.insert(calls_expected.end(), pair.begin(), pair.end());
  EXPECT_EQ(seen.calls, calls_expected);
  // The guess took the first value of each line of guess.txt: x3 + x5 = 1.3 + 0.5.
  ASSERT_FALSE(seen.gradient_f.empty());
  EXPECT_EQ(seen.gradient_f.front(), 1.3 + 0.5);
}

// An error mode ends the optimizer's run at its current iterate. Handed back, a positive mode
// would read as "f supplied" and the run would go on from an ended state (after mode 9 it
// would never end), so the driver stops there: the report says so, the result file holds the
// last iterate, and the exit status is 2.
TEST(RunEstimation, AnErrorModeEndsTheRunWithTheLastIterate) {
  for (const int error : {2, 3, 4, 5, 6, 7, 8, 9, 411012}) {
    SCOPED_TRACE(error);
    ScratchDirectory dir;
    WriteValidInputs();
    error_script = {-1, error};
    Recorder seen;
    std::string console;
    const int status = RunWithDoubles(seen, console);
    error_script.clear();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(seen.optimizer_calls, 3);

    const std::string line = "\r\n";
    std::string mode_field = std::to_string(error);
    mode_field = std::string(12 - mode_field.size(), ' ') + mode_field;
    const std::string values = " Objective Function:    1.75000000000000     " + line + " " +
                               kBlank24 + line + " Optimized Variables: " + line +
                               " Rate constant at anode:  4.539992976248485E-005" + line;
    const std::string tail = " Mode :" + mode_field + line + " " + kBlank24 + line +
                             " Optimizer stopped without a solution, mode" + mode_field + line +
                             " " + kBlank24 + line + values;
    EXPECT_NE(console.find(tail), std::string::npos) << console;
    EXPECT_EQ(console.find("Optimal solution found"), std::string::npos);
    // The pair at the last iterate, x3 = 1.25 and x5 = 0.5, is what the file reports.
    const std::string result = ReadFile("Estimated parameters.csv");
    EXPECT_EQ(result.rfind(" Objective Function:    1.75000000000000     " + line, 0), 0u)
        << result;
    EXPECT_NE(result.find(" Formal potential:   1.25000000000000     "), std::string::npos);
  }
}

struct BadInputCase {
  const char* name;
  const char* file;
  const char* content;
  const char* message;  // a part of the report
};

TEST(RunEstimation, InvalidInputEndsTheRunWithoutResultFile) {
  const BadInputCase cases[] = {
      {"record count 2", "Voltage data.txt", "2\n1 1\n1 1\n", "record count is 2"},
      {"record count 201", "Voltage data.txt", "201\n1 1\n", "record count is 201"},
      {"parameter count 4", "bounds.txt", "4\n8 16\n8 16\n1 2\n17 23\n",
       "bounds.txt: the parameter count is 4"},
      {"parameter count 6", "bounds.txt", "6\n", "parameter count is 6"},
      {"lower above upper", "bounds.txt", "5\n8 16\n8 16\n1.6 1.0\n17 23\n0 1\n",
       "bounds.txt: the lower bound 1.6 of parameter 3 is above its upper bound 1"},
      {"parameter count 5.5", "bounds.txt", "5.5\n8 16\n8 16\n1 2\n17 23\n0 1\n",
       "input conversion error, unit 61, file bounds.txt, line 1, column 1: the value is not a "
       "whole number"},
      // The gradient's step is 1e-4 of the interval: an infinite one gives no gradient.
      {"interval not finite", "bounds.txt", "5\n8 16\n8 16\n1 2\n-1e308 1e308\n0 1\n",
       "bounds.txt: the interval -1e+308 to 1e+308 of parameter 4 is wider than the largest "
       "finite number"},
      // Its restoring subtraction would round a parameter near 8 to 0.
      {"interval too wide", "bounds.txt", "5\n8 16\n8 1.6e+27\n1 1.6\n17 23\n17 23\n",
       "bounds.txt: the interval 8 to 1.6e+27 of parameter 2 is wider than 1e+06, the widest "
       "the run accepts"},
      {"short guess", "guess.txt", "10\n12\n", "end-of-file during read, unit 62, file guess.txt"},
      {"short data", "Voltage data.txt", "4\n1 1\n1 1\n1 1\n",
       "end-of-file during read, unit 76, file Voltage data.txt"},
      // The cycle inputs are read with the others, before the first evaluation.
      {"five differential equations", "daeinput.txt", "5\n1\n1e-8\n1e-10\n",
       "daeinput.txt: the number of differential equations is 5"},
      {"NOUT above the record count", "Experimental conditions.txt", "0.02\n21\n23\n4\n",
       "Experimental conditions.txt: the output count NOUT is 4"},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    WriteValidInputs();
    WriteFile(c.file, c.content);
    WriteFile("Estimated parameters.csv", "previous result\n");
    Recorder seen;
    std::string console;
    EXPECT_EQ(RunWithDoubles(seen, console), 1);
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_EQ(ReadFile("Estimated parameters.csv"), "previous result\n");
    EXPECT_TRUE(seen.calls.empty());  // no evaluation before the inputs are complete
  }
}

TEST(RunEstimation, MissingInputFileIsNamed) {
  ScratchDirectory dir;
  WriteValidInputs();
  std::filesystem::remove("bounds.txt");
  Recorder seen;
  std::string console;
  EXPECT_EQ(RunWithDoubles(seen, console), 1);
  EXPECT_NE(console.find("cannot open file bounds.txt, unit 61: no such file or directory"),
            std::string::npos)
      << console;
  EXPECT_FALSE(std::filesystem::exists("Estimated parameters.csv"));
}

// A guess outside its bounds starts the run from the nearest bound, and the console says so,
// one line per parameter, before the banner.
TEST(RunEstimation, AGuessOutsideItsBoundsStartsFromTheNearestBound) {
  ScratchDirectory dir;
  WriteValidInputs();
  WriteFile("guess.txt", "30\n12\n0.25\n20\n0.5\n");
  Recorder seen;
  std::string console;
  first_x.clear();
  EXPECT_EQ(RunWithDoubles(seen, console), 0);
  EXPECT_EQ(BeforeBanner(console),
            " guess.txt: the guess 30 of parameter 1 is above its upper bound; the run starts "
            "from the bound 16\r\n"
            " guess.txt: the guess 0.25 of parameter 3 is below its lower bound; the run starts "
            "from the bound 1\r\n");
  EXPECT_EQ(first_x, (std::vector<double>{16, 12, 1, 20, 0.5}));
}

// Tolerances below the model's rounding noise: one warning line before the banner, and the
// run goes on.
TEST(RunEstimation, ATightRelativeToleranceIsWarnedOf) {
  for (const char* rtol : {"1e-10", "1e-9"}) {
    SCOPED_TRACE(rtol);
    ScratchDirectory dir;
    WriteValidInputs();
    WriteFile("daeinput.txt", std::string("6\n1\n") + rtol + "\n1e-10\n");
    Recorder seen;
    std::string console;
    EXPECT_EQ(RunWithDoubles(seen, console), 0);
    const std::string warning =
        std::string(rtol) == "1e-9"
            ? ""
            : " Warning: daeinput.txt: the relative tolerance 1e-10 is below 1e-9; tolerances "
              "tighter than about 1e-9 can fall below the model's rounding noise at some "
              "parameters, and simulations there fail\r\n";
    EXPECT_EQ(BeforeBanner(console), warning);
  }
}

// A final point the cycle cannot be simulated at is no solution, whatever the optimizer says:
// the report says why in place of "Optimal solution found", the last iterate is written and
// the exit status is 2.
TEST(RunEstimation, APenaltyAtTheFinalPointIsNoSolution) {
  ScratchDirectory dir;
  WriteValidInputs();
  criterion = Criterion::penalty_at_final_point;
  Recorder seen;
  std::string console;
  EXPECT_EQ(RunWithDoubles(seen, console), 2);
  const std::string line = "\r\n";
  EXPECT_NE(console.find(" Mode :           0" + line + " " + kBlank24 + line +
                         " Optimizer stopped without a solution: the cycle cannot be simulated "
                         "at its final point (the criterion is the penalty)" +
                         line + " " + kBlank24 + line +
                         " Objective Function:    10000000000000.0     " + line),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("Optimal solution found"), std::string::npos);
  EXPECT_NE(ReadFile("Estimated parameters.csv").find(" Formal potential:   1.50000000000000"),
            std::string::npos);
}

// A final point outside the bounds is no solution, whatever the optimizer says: the report
// names the parameter, the last iterate is written and the exit status is 2.
TEST(RunEstimation, AFinalPointOutsideTheBoundsIsNoSolution) {
  ScratchDirectory dir;
  WriteValidInputs();
  WriteFile("bounds.txt", "5\n0.5 16\n0 16\n1.0 1.6\n0 23\n0 1\n");  // x1 ends at 0
  Recorder seen;
  std::string console;
  EXPECT_EQ(RunWithDoubles(seen, console), 2);
  const std::string line = "\r\n";
  EXPECT_NE(console.find(" Mode :           0" + line + " " + kBlank24 + line +
                         " Optimizer stopped without a solution: its final point is outside the "
                         "bounds (parameter 1 is 0, below its lower bound 0.5)" +
                         line),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("Optimal solution found"), std::string::npos);
  EXPECT_NE(ReadFile("Estimated parameters.csv").find(" Formal potential:   1.50000000000000"),
            std::string::npos);
}

// Within rounding of a bound is inside it; beyond, or NaN, is outside, with the first
// parameter named.
TEST(DescribePointOutsideBounds, AcceptsRoundingAndNamesTheFirstParameterOutside) {
  const double lower[5] = {8, 8, 1, 17, 0};
  const double upper[5] = {16, 16, 1.6, 23, 1};
  const double below_8 = std::nextafter(8.0, 0.0);  // what x + h - h can give at the bound
  const struct {
    const char* name;
    double x[5];
    const char* expected;
  } cases[] = {
      {"inside", {8, 16, 1.3, 20, 0}, ""},
      {"one unit below a bound", {below_8, 12, 1.3, 20, 0}, ""},
      {"far below", {8, 0, 1.3, 20, 0}, "parameter 2 is 0, below its lower bound 8"},
      {"above", {8, 12, 1.3, 20, 1.01}, "parameter 5 is 1.01, above its upper bound 1"},
      {"not a number", {8, 12, std::nan(""), 20, 0}, "parameter 3 is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_point_outside_bounds(5, c.x, lower, upper), c.expected);
  }
}

// At a guess the cycle cannot be simulated at, every point gets the penalty and a gradient of
// 0, and the optimizer would hand the guess back as optimal: the run stops before it.
TEST(RunEstimation, APenaltyAtTheGuessStopsTheRunBeforeTheOptimizer) {
  ScratchDirectory dir;
  WriteValidInputs();
  WriteFile("Estimated parameters.csv", "previous result\n");
  criterion = Criterion::penalty_everywhere;
  Recorder seen;
  std::string console;
  EXPECT_EQ(RunWithDoubles(seen, console), 1);
  EXPECT_EQ(seen.optimizer_calls, 0);
  EXPECT_NE(console.find(" The cycle cannot be simulated at the guess of guess.txt"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("cellfit 0.1.0"), std::string::npos);
  EXPECT_EQ(ReadFile("Estimated parameters.csv"), "previous result\n");
}

// Whatever escapes the run is reported on the console with exit status 1, never an abort.
TEST(RunEstimation, AnyExceptionEndsTheRunWithStatusOne) {
  const struct {
    Criterion criterion;
    const char* report;
  } cases[] = {
      {Criterion::throws_bad_alloc, " Fatal error: out of memory\r\n"},
      {Criterion::throws, " Fatal error: something unforeseen\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    ScratchDirectory dir;
    WriteValidInputs();
    criterion = c.criterion;
    Recorder seen;
    std::string console;
    EXPECT_EQ(RunWithDoubles(seen, console), 1);
    EXPECT_EQ(console, c.report);
    EXPECT_FALSE(std::filesystem::exists("Estimated parameters.csv"));
  }
}

// While another run holds the directory, a run refuses before it reads or writes anything;
// once the lock is gone, a run goes ahead.
TEST(RunEstimation, ARunRefusesWhileAnotherHoldsTheDirectory) {
  ScratchDirectory dir;
  WriteValidInputs();
  Recorder seen;
  std::string console;
  {
    const safety::RunLock other;
    EXPECT_EQ(RunWithDoubles(seen, console), 1);
    EXPECT_TRUE(seen.calls.empty());
    EXPECT_EQ(console.rfind(" Another cellfit run is working in this directory", 0), 0u) << console;
    EXPECT_FALSE(std::filesystem::exists("Estimated parameters.csv"));
  }
  EXPECT_EQ(RunWithDoubles(seen, console), 0);
}

}  // namespace
}  // namespace cellfit::estimation
