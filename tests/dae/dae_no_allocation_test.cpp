// The integrator allocates nothing: a counting replacement of the global allocation
// functions watches whole integrations on the simulation's path (vector tolerances, given H0,
// consistent initial values, one root function), including a root return and a continuation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "dae_run.hpp"

namespace {

std::atomic<long> allocation_count{0};

void* CountedAllocation(std::size_t size) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return CountedAllocation(size);
}
void* operator new[](std::size_t size) {
  return CountedAllocation(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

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
  DaeRun run(3, 1, Kinetics, HalfConverted);
  run.SetAlgebraic(3);
  run.rtol = {1e-6, 1e-6, 1e-6};
  run.atol = {1e-6, 1e-8, 1e-6};
  run.y = {1.0, 0.0, 0.0};
  int roots = 0;
  int outputs = 0;

  const long before = allocation_count.load();
  double tout = 0.0;
  for (int k = 1; k <= 100 && run.idid >= 0; ++k) {
    tout = tout + 10.0;
    run.Call(tout);
    roots += run.idid == 5 ? 1 : 0;
    outputs += run.idid == 3 ? 1 : 0;
  }
  const long allocations = allocation_count.load() - before;

  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(roots, 1);     // y3 passes 0.5 near t = 400
  EXPECT_EQ(outputs, 99);  // every other call reached its TOUT
  EXPECT_GT(run.steps(), 50);
}

TEST(DaeNoAllocation, CounterSeesAllocations) {
  const long before = allocation_count.load();
  // Through a volatile pointer, so that the pair cannot be elided.
  double* volatile p = new double(1.0);
  delete p;
  EXPECT_EQ(allocation_count.load() - before, 1);
}

}  // namespace
}  // namespace cellfit::dae::testing
