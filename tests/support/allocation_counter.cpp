// The counting behind allocation_counter.hpp.
#include "allocation_counter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

// The address and thread sanitizers own the allocator; both runtimes offer the hook.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CELLFIT_COUNT_WITH_SANITIZER_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CELLFIT_COUNT_WITH_SANITIZER_HOOK 1
#endif
#endif

namespace {

// Lock-free and constant-initialized: usable from the first allocation of the process on.
constinit std::atomic<long> allocation_count{0};

void Count() {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(CELLFIT_COUNT_WITH_SANITIZER_HOOK)

// The sanitizer runtime's public hook interface: the malloc hook runs after every allocation
// it serves, whatever the entry (malloc, calloc, realloc, operator new ...).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {

void MallocHook(const volatile void*, std::size_t) {
  Count();
}
void FreeHook(const volatile void*) {}

// The runtime takes a pair of hooks or none.
const bool hook_installed = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook) != 0;

}  // namespace

namespace cellfit::testing {
bool AllocationCountingAvailable() {
  return hook_installed;
}
const char* AllocationCountingUnavailableReason() {
  return hook_installed ? "" : "the sanitizer refused the allocation hook";
}
}  // namespace cellfit::testing

#elif defined(__GLIBC__)

// The C library's own entries, which the replacements below hand over to; free stays the
// library's, since the memory is the library's.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept {
  Count();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  Count();
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, std::size_t alignment, std::size_t size) noexcept {
  // A power of two and a multiple of sizeof(void*), as the C library requires.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count();
  void* q = __libc_memalign(alignment, size);
  if (q == nullptr) return ENOMEM;
  *p = q;
  return 0;
}
}  // extern "C"

namespace cellfit::testing {
bool AllocationCountingAvailable() {
  return true;
}
const char* AllocationCountingUnavailableReason() {
  return "";
}
}  // namespace cellfit::testing

#else

namespace cellfit::testing {
bool AllocationCountingAvailable() {
  return false;
}
const char* AllocationCountingUnavailableReason() {
  return "the C library's allocator cannot be replaced here";
}
}  // namespace cellfit::testing

#endif

namespace cellfit::testing {
long AllocationCount() {
  return allocation_count.load(std::memory_order_relaxed);
}
}  // namespace cellfit::testing
