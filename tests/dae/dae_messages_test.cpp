// Input validation of dae_integrate: every rejected input prints exactly its message lines,
// returns IDID = -33 and leaves INFO(1) = -1; and the line groups of integration failures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>

#include "../../dae/src/message_writer.hpp"
#include "cellfit/textio.hpp"
#include "dae_run.hpp"

namespace cellfit::dae::testing {
namespace {

// Equation 1 gives y1' = -y1. Equation 2 has no derivative, so component 2 is algebraic and must
// equal 2 y1; ValidRun marks it so and starts from (1, 2), which satisfies it.
void Linear(const double&, const double* y, const double* yp, const double&, double* g, int&,
            double*, int*, void*) {
  g[0] = yp[0] + y[0];
  g[1] = y[1] - 2.0 * y[0];
}

// A constant 1 never changes sign, so the root search runs without reporting a root and an
// accepted call returns 3, not 5.
void NoRoots(const int&, const double&, const double*, const double*, const int&, double* r,
             double*, int*, void*) {
  r[0] = 1.0;
}

// The simulation's configuration on a two-equation problem with one root function; every
// case below breaks one input of it.
DaeRun ValidRun() {
  DaeRun run(2, 1, Linear, NoRoots);
  run.SetAlgebraic(2);
  run.y = {1.0, 2.0};
  return run;
}

// Returns what the action prints. The redirect is declared after the stream and is therefore
// destroyed first, so the console does not point at a dead stream, even if the action throws.
std::string Capture(const std::function<void()>& action) {
  std::ostringstream out;
  textio::ScopedConsoleRedirect redirect(out);
  action();
  return out.str();
}

// Shared by the cases that reject a single INFO entry; the index of that entry appears only in the
// I1 line that follows.
constexpr const char* kElement = "DAEINT--  ELEMENT (=I1) OF INFO VECTOR IS NOT VALID";

// One broken input: the edit applied to a valid run, the TOUT of the call and the complete output
// expected from it.
struct InvalidInput {
  const char* name;
  std::function<void(DaeRun&)> change;
  // Set per case because some checks compare TOUT with T. The "too close" case has T = 1 and TOUT
  // = 1 + 2^-50, only four spacings of a double above 1.
  double tout;
  std::string lines;
};

// The output is compared as a whole, so a case also fails if a second check adds lines after the
// first rejection.
TEST(DaeMessages, InvalidFirstCallInputsPrintTheirLinesAndReturnMinus33) {
  // 4 + 18 + 3 + 60 = 85 for two equations and one root function. The run's LRW is exactly this
  // length, so the case that takes one away expects 85 and 84 in its value line.
  const int lenrw = 2 * 2 + 9 * 2 + 3 + 60;
  // The info, iwork and rwork accessors take the one-based indices of the messages: info()[4] is
  // INFO(4). The vectors y, rtol and atol are ordinary zero-based ones, so rtol[1] belongs to
  // component 2.
  const InvalidInput cases[] = {
      {"INFO(1) = 2", [](DaeRun& r) { r.info()[1] = 2; }, 1.0, TextLine(kElement) + I1Line(1)},
      {"INFO(4) = 2", [](DaeRun& r) { r.info()[4] = 2; }, 1.0, TextLine(kElement) + I1Line(4)},
      {"INFO(11) = 7", [](DaeRun& r) { r.info()[11] = 7; }, 1.0, TextLine(kElement) + I1Line(11)},
      {"INFO(19) = -1", [](DaeRun& r) { r.info()[19] = -1; }, 1.0, TextLine(kElement) + I1Line(19)},
      {"INFO(28) = NEQ + 1", [](DaeRun& r) { r.info()[28] = 3; }, 1.0,
       TextLine(kElement) + I1Line(28)},
      {"INFO(25) = 0 with INFO(20) = 5", [](DaeRun& r) { r.info()[20] = 5; }, 1.0,
       TextLine("DAEINT-- When INFO(25)=0, INFO(20) SHOULD LESS THAN 5.") + R1Line(0.0)},
      {"INFO(27) > 1 with INFO(20) = 3",
       [](DaeRun& r) {
         r.info()[20] = 3;
         r.info()[27] = 2;
       },
       1.0, TextLine("DAEINT-- When INFO(27)>1, INFO(20) SHOULD BE 4.") + R1Line(0.0)},
      {"NEQ = 0", [](DaeRun& r) { r.neq = 0; }, 1.0,
       TextLine("DAEINT--  NEQ (=I1) .LE. 0") + I1Line(0)},
      {"MAXORD = 7",
       [](DaeRun& r) {
         // The order limit in IWORK(3) is set together with the option INFO(9); the rejected 7 is
         // then printed as I1.
         r.info()[9] = 1;
         r.iwork()[3] = 7;
       },
       1.0, TextLine("DAEINT--  MAXORD (=I1) NOT IN RANGE") + I1Line(7)},
      {"LRW = LENRW - 1", [](DaeRun& r) { r.lrw -= 1; }, 1.0,
       TextLine("DAEINT--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)") +
           I1I2Line(lenrw, lenrw - 1)},
      {"LIW = LENIW - 1", [](DaeRun& r) { r.liw -= 1; }, 1.0,
       TextLine("DAEINT--  IWORK LENGTH NEEDED, LENIW (=I1), EXCEEDS LIW (=I2)") +
           I1I2Line(44, 43)},
      {"component type 0", [](DaeRun& r) { r.iwork()[42] = 0; }, 1.0,
       TextLine("DAEINT--  ILLEGAL IWORK VALUE FOR INFO(11 or 16) .NE. 0")},
      {"TOUT = T", [](DaeRun& r) { r.t = 1.5; }, 1.5,
       TextLine("DAEINT--  TOUT (=R1) IS EQUAL TO T (=R2)") + R1R2Line(1.5, 1.5)},
      {"NRT < 0", [](DaeRun& r) { r.nrt = -1; }, 1.0,
       TextLine("DAEINT--  NRT (=I1) .LT. 0") + I1Line(-1)},
      {"HMAX = 0", [](DaeRun& r) { r.info()[7] = 1; }, 1.0,
       TextLine("DAEINT--  HMAX (=R1) .LT. 0.0") + R1Line(0.0)},
      {"unsupported INFO(3) = 1", [](DaeRun& r) { r.info()[3] = 1; }, 1.0,
       TextLine(kElement) + I1Line(3)},
      {"negative RTOL", [](DaeRun& r) { r.rtol[1] = -1e-6; }, 1.0,
       TextLine("DAEINT--  SOME ELEMENT OF RTOL IS .LT. 0")},
      {"element 1 scanned before element 2",
       [](DaeRun& r) {
         // Both elements are bad in different arrays. The ATOL message shows that RTOL and ATOL
         // are checked together element by element; a pass over all of RTOL first would report
         // RTOL.
         r.rtol = {0.0, -1e-6};
         r.atol = {-1.0, 0.0};
       },
       1.0, TextLine("DAEINT--  SOME ELEMENT OF ATOL IS .LT. 0")},
      {"all tolerances zero",
       [](DaeRun& r) {
         r.rtol = {0.0, 0.0};
         r.atol = {0.0, 0.0};
       },
       1.0, TextLine("DAEINT--  ALL ELEMENTS OF RTOL AND ATOL ARE ZERO")},
      {"zero weight",
       [](DaeRun& r) {
         // The weight is RTOL |y| + ATOL, so with y1 = 0 and ATOL(1) = 0 it is 0 whatever RTOL(1)
         // is. The nonzero ATOL(2) keeps the all-zero check from answering first.
         r.atol = {0.0, 1e-6};
         r.y[0] = 0.0;
       },
       1.0, TextLine("DAEINT--  SOME ELEMENT OF WT IS .LE. 0.0")},
      {"TOUT too close to T", [](DaeRun& r) { r.t = 1.0; }, 1.0 + std::ldexp(1.0, -50),
       TextLine("DAEINT-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION") +
           R1R2Line(1.0 + std::ldexp(1.0, -50), 1.0)},
      {"H0 against the direction", [](DaeRun& r) { r.rwork()[3] = -0.01; }, 1.0,
       TextLine("DAEINT--  TOUT (=R1) BEHIND T (=R2)") + R1R2Line(1.0, 0.0)},
      {"H0 = 0", [](DaeRun& r) { r.rwork()[3] = 0.0; }, 1.0,
       TextLine("DAEINT--  INFO(8)=1 AND H0=0.0")},
  };
  for (const InvalidInput& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh run for each case, because the edit and the failed call both leave changes behind.
    DaeRun run = ValidRun();
    c.change(run);
    const std::string lines = Capture([&] { run.Call(c.tout); });
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(run.idid, -33);
    EXPECT_EQ(run.info()[info::task_state], -1);
    // The case that stores 2 in INFO(27) finds it unchanged here. The others end with 1, even the
    // one rejected for INFO(1), so this entry is settled before the checks can return.
    EXPECT_EQ(run.info()[info::replaced_zero],
              c.name == std::string("INFO(27) > 1 with INFO(20) = 3") ? 2 : 1);
  }
}

TEST(DaeMessages, ValidInputsAtTheLengthLimitsPass) {
  DaeRun run = ValidRun();
  EXPECT_EQ(Capture([&] { run.Call(1.0); }), "");
  EXPECT_EQ(run.idid, 3);
  // The lengths reported as needed equal the lengths supplied, which is what makes "one less" the
  // first failing size in the cases above.
  EXPECT_EQ(run.iwork()[iw::lenrw], run.lrw);
  EXPECT_EQ(run.iwork()[iw::leniw], run.liw);
  EXPECT_EQ(run.info()[info::task_state], 1);
  EXPECT_EQ(run.info()[info::replaced_zero], 1);
}

TEST(DaeMessages, ContinuationChecksAndTheCallAfterAnError) {
  DaeRun run = ValidRun();
  ASSERT_EQ(run.Call(1.0), 3);
  // The first call left T at 1.0, so asking for 1.0 again is an error. It sets INFO(1) to -1,
  // which must go back to 1 before the next check can be reached.
  EXPECT_EQ(Capture([&] { run.Call(1.0); }),
            TextLine("DAEINT--  TOUT (=R1) IS EQUAL TO T (=R2)") + R1R2Line(1.0, 1.0));

  run.info()[info::task_state] = 1;
  // The integration has been running forward, so 0.5 lies behind T = 1.0.
  EXPECT_EQ(Capture([&] { run.Call(0.5); }),
            TextLine("DAEINT--  TOUT (=R1) BEHIND T (=R2)") + R1R2Line(0.5, 1.0));
  EXPECT_EQ(run.idid, -33);

  // INFO(1) still -1: three lines, and nothing changes.
  const std::vector<double> rwork = run.rwork_storage;
  // The copies are taken after the rejected call, so they show that the refused call below writes
  // nothing to the work arrays or Y.
  const std::vector<int> iwork = run.iwork_storage;
  const std::vector<double> y = run.y;
  // The I1 value is the -33 of the previous call: IDID is read on entry, so the run has to carry
  // it from one call to the next.
  EXPECT_EQ(Capture([&] { run.Call(2.0); }),
            TextLine("DAEINT--  THE LAST STEP TERMINATED WITH A NEGATIVE") +
                TextLine("DAEINT--  VALUE (=I1) OF IDID AND NO APPROPRIATE") + I1Line(-33) +
                TextLine("DAEINT--  ACTION WAS TAKEN. RUN TERMINATED"));
  EXPECT_EQ(run.idid, -33);
  EXPECT_EQ(run.info()[info::task_state], -1);
  EXPECT_EQ(run.t, 1.0);
  EXPECT_EQ(run.y, y);
  EXPECT_EQ(run.rwork_storage, rwork);
  EXPECT_EQ(run.iwork_storage, iwork);

  // Resuming after an error continues the integration.
  run.info()[info::task_state] = 1;
  EXPECT_EQ(run.Call(2.0), 3);
}

// Calls the writer directly, without an integration, so that each code's text can be checked
// without provoking that failure.
TEST(DaeMessages, FailureLineGroups) {
  // T, H and the factor 4.0 are exact in binary and differ from each other, so a swapped value
  // would show in the lines.
  const double t = 0.25;
  const double h = 0.5;
  // Heading of the groups whose values come before the reason. Codes -11 and -13 have no trailing
  // THE, and -12 prints its values last, so those three spell out their own lines.
  const std::string at_t_and_h =
      TextLine("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2) THE") + R1R2Line(t, h);
  const struct {
    int idid;
    std::string lines;
  } cases[] = {
      {-1, TextLine("DAEINT--  AT CURRENT T (=R1)  500 STEPS") + R1Line(t) +
               TextLine("DAEINT--  TAKEN ON THIS CALL BEFORE REACHING TOUT")},
      {-2, TextLine("DAEINT--  AT T (=R1) TOO MUCH ACCURACY REQUESTED") + R1Line(t) +
               TextLine("DAEINT--  FOR PRECISION OF MACHINE. RTOL AND ATOL") +
               TextLine("DAEINT--  WERE INCREASED BY A FACTOR R (=R1)") + R1Line(4.0)},
      {-3, TextLine("DAEINT--  AT T (=R1) SOME ELEMENT OF WT") + R1Line(t) +
               TextLine("DAEINT--  HAS BECOME .LE. 0.0")},
      {-4, ""},
      {-5, at_t_and_h + TextLine("DAEINT--  PRECONDITIONER HAD REPEATED FAILURES.")},
      {-6, at_t_and_h + TextLine("DAEINT--  ERROR TEST FAILED REPEATEDLY OR WITH ABS(H)=HMIN")},
      {-7, at_t_and_h + TextLine("DAEINT--  NONLINEAR SOLVER FAILED TO CONVERGE") +
               TextLine("DAEINT--  REPEATEDLY OR WITH ABS(H)=HMIN")},
      {-8, at_t_and_h + TextLine("DAEINT--  ITERATION MATRIX IS SINGULAR.")},
      {-9, at_t_and_h + TextLine("DAEINT--  NONLINEAR SOLVER COULD NOT CONVERGE.") +
               TextLine("DAEINT--  ALSO, THE ERROR TEST FAILED REPEATEDLY.")},
      {-10, at_t_and_h + TextLine("DAEINT--  NONLINEAR SYSTEM SOLVER COULD NOT CONVERGE") +
                TextLine("DAEINT--  BECAUSE IRES WAS EQUAL TO MINUS ONE")},
      {-11, TextLine("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2)") + R1R2Line(t, h) +
                TextLine("DAEINT--  IRES WAS EQUAL TO MINUS TWO")},
      {-12, TextLine("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2) THE") +
                TextLine("DAEINT--  INITIAL (Y,YPRIME) COULD NOT BE COMPUTED") + R1R2Line(t, h)},
      {-13, TextLine("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2)") + R1R2Line(t, h) +
                TextLine("DAEINT--  IER WAS NEGATIVE FROM PSOL")},
      {-14, at_t_and_h + TextLine("DAEINT--  LINEAR SYSTEM SOLVER COULD NOT CONVERGE.")},
      {-20, TextLine("DAEINT--  AT CURRENT T (=R1)  500 STEPS") + R1Line(t) +
                TextLine("DAEINT--  TAKEN ON THIS CALL BEFORE REACHING TOUT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idid);
    DaeContext context;
    // The last argument is the tolerance factor R; only the group for -2 prints it.
    EXPECT_EQ(Capture([&] { detail::write_failure_messages(context.messages, c.idid, t, h, 4.0); }),
              c.lines);
  }
}

// The message settings belong to the context an integration is called with: a context with
// the print switch off silences that integration and no other.
TEST(DaeMessages, ThePrintSwitchOfAContextSilencesItsIntegrationOnly) {
  const std::string lines = TextLine("DAEINT--  NEQ (=I1) .LE. 0") + I1Line(0);
  DaeContext quiet;
  quiet.messages.print = false;
  DaeContext loud;
  const struct {
    const char* name;
    DaeContext* context;
    std::string lines;
  } cases[] = {{"print off", &quiet, ""}, {"own context", &loud, lines}, {"none", nullptr, lines}};
  // The silenced context goes first, so a switch that leaked into shared state would also empty
  // the output of the two cases after it. A null context still prints.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaeRun run = ValidRun();
    run.neq = 0;
    run.context = c.context;
    EXPECT_EQ(Capture([&] { run.Call(1.0); }), c.lines);
    EXPECT_EQ(run.idid, -33);  // the check still fails the call
  }
}

// Of the 100 characters 80 remain. The leading blank is added outside that limit, so the line has
// 81 characters before its CR LF. The zero arguments produce no value line.
TEST(DaeMessages, WriterCutsLongTextsAtEightyColumns) {
  const std::string long_text(100, 'X');
  DaeContext context;
  EXPECT_EQ(Capture([&] {
              detail::write_integrator_message(context.messages, long_text, 0, 0, 0, 0, 0, 0.0,
                                               0.0);
            }),
            " " + std::string(80, 'X') + "\r\n");
}

}  // namespace
}  // namespace cellfit::dae::testing
