// Root finding through dae_integrate: where a crossing is reported, which functions are
// flagged, a crossing left over between TOUT and the end of a step, and roots at the start.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>
#include <vector>

#include "cellfit/textio.hpp"
#include "dae_run.hpp"
#include "test_support.hpp"

namespace cellfit::dae::testing {
namespace {

// y' = -y, y(0) = 1, with consistent initial values computed as the simulation does.
void Decay(const double&, const double* y, const double* yp, const double&, double* g, int&,
           double*, int*, void*) {
  g[0] = yp[0] + y[0];
}

// Root functions chosen by IDATA(1); thresholds in RDATA(2), RDATA(3).
enum RootKind { kTimeCrossing, kStateCrossing, kTwoTimeCrossings, kAlwaysZero, kZeroAtStart };

void Roots(const int&, const double& t, const double* y, const double*, const int&, double* r,
           double* rdata, int* idata, void*) {
  ++idata[1];
  switch (idata[0]) {
    case kTimeCrossing:
      r[0] = t - rdata[1];
      break;
    case kStateCrossing:
      r[0] = rdata[1] - y[0];
      break;
    case kTwoTimeCrossings:
      r[0] = t - rdata[2];
      r[1] = t - rdata[1];
      break;
    case kAlwaysZero:
      r[0] = 0.0;
      break;
    default:
      r[0] = t;
      break;
  }
}

DaeRun DecayRun(RootKind kind, int nrt) {
  DaeRun run(1, nrt, Decay, Roots);
  run.idata[0] = kind;
  run.y[0] = 1.0;
  return run;
}

// The root-location tolerance of the last root check.
double Hroot(DaeRun& run) {
  return 100.0 * std::ldexp(1.0, -52) *
         (std::fabs(run.rwork()[rw::hsum]) + std::fabs(run.rwork()[rw::tcur]));
}

// Integrates with outputs every 0.1 until a root is reported; returns the number of calls.
int CallUntilRoot(DaeRun& run) {
  double tout = 0.0;
  for (int k = 1; k <= 20; ++k) {
    tout = tout + 0.1;
    const int idid = run.Call(tout);
    if (idid == 5) return k;
    EXPECT_EQ(idid, 3);
  }
  return 0;
}

TEST(DaeRoots, CrossingInsideStepIsReturnedOnTheNewSideWithinHroot) {
  DaeRun run = DecayRun(kTimeCrossing, 1);
  run.rdata[1] = 0.73;
  ASSERT_EQ(CallUntilRoot(run), 8);
  EXPECT_GE(run.t - 0.73, 0.0);
  EXPECT_LE(run.t - 0.73, Hroot(run));
  EXPECT_EQ(run.rootflags[0], 1);
  EXPECT_EQ(run.iwork()[iw::root_found], 1);
  // Y and YPRIME are the interpolated solution at the root.
  cellfit::testing::ExpectClose(std::exp(-run.t), run.y[0], 1e-5, "y at the root");
  cellfit::testing::ExpectClose(-std::exp(-run.t), run.yprime[0], 1e-4, "y' at the root");
  // The same sign change is not reported again: the next call reaches its TOUT.
  EXPECT_EQ(run.Call(0.8), 3);
  EXPECT_EQ(run.t, 0.8);
}

TEST(DaeRoots, StateCrossingFollowsTheSolution) {
  for (double tol : {1e-5, 1e-7}) {
    SCOPED_TRACE(tol);
    DaeRun run = DecayRun(kStateCrossing, 1);
    run.SetTolerance(tol, tol);
    run.rdata[1] = 0.5;  // y = 0.5 at t = ln 2
    ASSERT_EQ(CallUntilRoot(run), 7);
    // The crossing time inherits the solution's error divided by |y'| = 0.5.
    cellfit::testing::ExpectClose(std::log(2.0), run.t, 50.0 * tol, "root time");
    EXPECT_GE(0.5 - run.y[0], 0.0) << "returned on the side of the new sign";
    EXPECT_EQ(run.rootflags[0], 1);
  }
}

TEST(DaeRoots, EarlierOfTwoCrossingsComesFirstThenTheOther) {
  DaeRun run = DecayRun(kTwoTimeCrossings, 2);
  run.rdata[1] = 0.73;  // function 2
  run.rdata[2] = 0.74;  // function 1
  ASSERT_EQ(CallUntilRoot(run), 8);
  EXPECT_LE(run.t - 0.73, Hroot(run));
  EXPECT_GE(run.t - 0.73, 0.0);
  EXPECT_EQ(run.rootflags[0], 0);
  EXPECT_EQ(run.rootflags[1], 1);
  ASSERT_EQ(run.Call(0.8), 5);
  EXPECT_GE(run.t - 0.74, 0.0);
  EXPECT_LE(run.t - 0.74, Hroot(run));
  EXPECT_EQ(run.rootflags[0], 1);
  EXPECT_EQ(run.rootflags[1], 0);
}

TEST(DaeRoots, CrossingBetweenToutAndStepEndIsReturnedByTheNextCallWithoutAStep) {
  struct Case {
    const char* name;
    bool root_at_tout;  // the function is exactly zero at the next TOUT
  };
  for (const Case c : {Case{"crossing beyond TOUT", false}, Case{"zero at TOUT", true}}) {
    SCOPED_TRACE(c.name);
    DaeRun run = DecayRun(kTimeCrossing, 1);
    run.rdata[1] = 100.0;  // far away while the first output is reached
    ASSERT_EQ(run.Call(0.05), 3);
    const double tcur = run.rwork()[rw::tcur];
    ASSERT_GT(tcur, run.t + 1e-3) << "the last step must have passed TOUT";
    // Placing the crossing inside the part of the last step beyond TOUT; the values at
    // TRLEFT = TOUT keep their sign (negative).
    const double crossing = 0.5 * (run.t + tcur);
    run.rdata[1] = crossing;
    const int steps = run.steps();
    const double tout = c.root_at_tout ? crossing : tcur + 1.0;
    ASSERT_EQ(run.Call(tout), 5);
    EXPECT_EQ(run.steps(), steps) << "no step before the root is reported";
    if (c.root_at_tout) {
      EXPECT_EQ(run.t, tout);
    } else {
      EXPECT_GE(run.t - crossing, 0.0);
      EXPECT_LE(run.t - crossing, Hroot(run));
    }
    EXPECT_EQ(run.rootflags[0], 1);
    cellfit::testing::ExpectClose(std::exp(-run.t), run.y[0], 1e-5, "y at the root");
  }
}

TEST(DaeRoots, FunctionZeroAtStart) {
  // Zero at T only: looked at again at T + D, where it is not zero; the integration runs.
  DaeRun moving = DecayRun(kZeroAtStart, 1);
  EXPECT_EQ(moving.Call(0.1), 3);
  EXPECT_GE(moving.iwork()[iw::root_eval_count], 3);
  EXPECT_EQ(moving.iwork()[iw::root_eval_count], moving.idata[1]);

  // Zero at T and at T + D: an input error with the two lines.
  DaeRun stuck = DecayRun(kAlwaysZero, 1);
  std::ostringstream out;
  {
    textio::ScopedConsoleRedirect redirect(out);
    EXPECT_EQ(stuck.Call(0.1), -33);
  }
  EXPECT_EQ(out.str(), TextLine("DAEINT--  ONE OR MORE COMPONENTS OF R HAS A ROOT") +
                           TextLine("         TOO NEAR TO THE INITIAL POINT"));
  EXPECT_EQ(stuck.info()[info::task_state], -1);
  EXPECT_EQ(stuck.iwork()[iw::root_eval_count], 2);
}

TEST(DaeRoots, NoRootFunctionsMeansNoEvaluations) {
  DaeRun run = DecayRun(kTimeCrossing, 0);
  EXPECT_EQ(run.Call(0.5), 3);
  EXPECT_EQ(run.Call(1.0), 3);
  EXPECT_EQ(run.idata[1], 0);
  EXPECT_EQ(run.iwork()[iw::matrix_length_or_root_evals], 1);  // NEQ * NEQ
}

// Root searches keep their secant state in the caller's context: two threads that each run
// a series of root-finding integrations with contexts of their own get, bit for bit, the root
// times that the entry without a context gives one integration after the other.
TEST(DaeRoots, SearchesWithTheirOwnContextsRunOnTwoThreads) {
  constexpr int kRuns = 2000;
  const auto root_time = [](int i, DaeContext* context) {
    DaeRun run = DecayRun(kStateCrossing, 1);
    run.context = context;
    run.rdata[1] = 0.35 + 0.0003 * i;  // crossings between t = 0.29 and 1.05
    CallUntilRoot(run);
    return run.t;
  };
  std::vector<double> expected(2 * kRuns);
  for (int i = 0; i < 2 * kRuns; ++i) expected[static_cast<std::size_t>(i)] = root_time(i, nullptr);

  std::vector<double> got(2 * kRuns);
  std::atomic<int> ready{0};
  const auto series = [&](int first) {
    DaeContext context;
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }  // both series start together, so that their searches overlap
    for (int i = first; i < 2 * kRuns; i += 2)
      got[static_cast<std::size_t>(i)] = root_time(i, &context);
  };
  std::thread other(series, 1);
  series(0);
  other.join();
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace cellfit::dae::testing
