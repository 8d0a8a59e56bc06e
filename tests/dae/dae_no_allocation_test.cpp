// The integrator allocates nothing: the counting allocation functions of
// allocation_counter.hpp watch whole integrations on the simulation's path (vector
// tolerances, given H0, consistent initial values, one root function), including a root
// return and a continuation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "allocation_counter.hpp"
#include "dae_run.hpp"

namespace cellfit::dae::testing {
namespace {

// Robertson's kinetics (mass balance as the algebraic equation) with the root y3 = 0.5.
void Kinetics(const double&, const double* y, const double* yp, const double&, double* g, int&,
              double*, int*, void*) {
  g[0] = yp[0] + 0.04 * y[0] - 1e4 * y[1] * y[2];
  g[1] = yp[1] - 0.04 * y[0] + 1e4 * y[1] * y[2] + 3e7 * y[1] * y[1];
  g[2] = y[0] + y[1] + y[2] - 1.0;
}

void HalfConverted(const int&, const double&, const double* y, const double*, const int&, double* r,
                   double*, int*, void*) {
  r[0] = y[2] - 0.5;
}

TEST(DaeNoAllocation, IntegrationWithRootsAllocatesNothing) {
  CELLFIT_SKIP_WITHOUT_ALLOCATION_COUNTING();
  DaeRun run(3, 1, Kinetics, HalfConverted);
  run.SetAlgebraic(3);
  run.rtol = {1e-6, 1e-6, 1e-6};
  run.atol = {1e-6, 1e-8, 1e-6};
  run.y = {1.0, 0.0, 0.0};
  int roots = 0;
  int outputs = 0;

  const cellfit::testing::AllocationCounter counter;
  double tout = 0.0;
  for (int k = 1; k <= 100 && run.idid >= 0; ++k) {
    tout = tout + 10.0;
    run.Call(tout);
    roots += run.idid == 5 ? 1 : 0;
    outputs += run.idid == 3 ? 1 : 0;
  }
  const long allocations = counter.count();

  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(roots, 1);     // y3 passes 0.5 near t = 400
  EXPECT_EQ(outputs, 99);  // every other call reached its TOUT
  EXPECT_GT(run.steps(), 50);
}

// Each way of allocating counts once. The calls go through volatile function pointers and
// the results through volatile pointers, so that no pair can be elided.
void* (*volatile allocate)(std::size_t) = std::malloc;
void* (*volatile allocate_zeroed)(std::size_t, std::size_t) = std::calloc;
void* (*volatile reallocate)(void*, std::size_t) = std::realloc;
void* (*volatile allocate_aligned)(std::size_t, std::size_t) = std::aligned_alloc;

TEST(DaeNoAllocation, CounterSeesEveryKindOfAllocation) {
  CELLFIT_SKIP_WITHOUT_ALLOCATION_COUNTING();
  const struct {
    const char* name;
    void (*allocate_and_release)();
  } cases[] = {
      {"malloc", [] { std::free(allocate(24)); }},
      {"calloc", [] { std::free(allocate_zeroed(3, 8)); }},
      {"realloc of null", [] { std::free(reallocate(nullptr, 24)); }},
      {"aligned_alloc", [] { std::free(allocate_aligned(64, 128)); }},
      {"new",
       [] {
         double* volatile p = new double(1.0);
         delete p;
       }},
      {"new[]",
       [] {
         double* volatile p = new double[7];
         delete[] p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cellfit::testing::AllocationCounter counter;
    c.allocate_and_release();
    EXPECT_EQ(counter.count(), 1);
  }
  // A realloc that grows a block counts as well.
  void* block = allocate(8);
  const cellfit::testing::AllocationCounter counter;
  block = reallocate(block, 4096);
  EXPECT_EQ(counter.count(), 1);
  std::free(block);
}

}  // namespace
}  // namespace cellfit::dae::testing
