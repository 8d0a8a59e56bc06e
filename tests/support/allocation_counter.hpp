// Counting heap allocations in tests: link the cellfit_allocation_counter target into a test
// program, and every allocation of the process (malloc, calloc, realloc, aligned_alloc,
// posix_memalign, memalign and through them operator new) is counted.
//
//   CELLFIT_SKIP_WITHOUT_ALLOCATION_COUNTING();
//   const cellfit::testing::AllocationCounter counter;
//   ... code that must not allocate ...
//   EXPECT_EQ(counter.count(), 0);
//
// In an ordinary build the allocation functions are replaced by counting ones that hand over
// to the C library's; under the address or thread sanitizer, which owns the allocator, its
// allocation hook counts instead. Where neither is possible counting is unavailable, and the macro
// skips the test with the reason. The count covers every thread: use it in single-threaded tests.
#pragma once

#include <gtest/gtest.h>

namespace cellfit::testing {

// Whether this program counts allocations, and if not, why.
bool AllocationCountingAvailable();
const char* AllocationCountingUnavailableReason();

// Allocations counted since the program started.
long AllocationCount();

// The allocations made since construction.
class AllocationCounter {
 public:
  AllocationCounter() : start_(AllocationCount()) {}
  long count() const { return AllocationCount() - start_; }

 private:
  long start_;
};

}  // namespace cellfit::testing

#define CELLFIT_SKIP_WITHOUT_ALLOCATION_COUNTING()                               \
  do {                                                                           \
    if (!::cellfit::testing::AllocationCountingAvailable()) {                    \
      GTEST_SKIP() << "allocations cannot be counted in this build: "            \
                   << ::cellfit::testing::AllocationCountingUnavailableReason(); \
    }                                                                            \
  } while (false)
