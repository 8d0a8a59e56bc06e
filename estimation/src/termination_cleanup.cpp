#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation/run_environment.hpp"
#include "pending_temporary.hpp"

namespace cellfit::estimation {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// A signal handler reaches only what lives outside any object; the handlers, and so this
// state, are process-wide anyway.
struct sigaction previous_actions[kSignalCount];

char temporary_name[4096];
volatile sig_atomic_t temporary_marked = 0;

// Blocks the termination signals for the object's lifetime, so that the handler never sees a
// half-copied name.
class BlockTerminationSignals {
 public:
  BlockTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~BlockTerminationSignals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  BlockTerminationSignals(const BlockTerminationSignals&) = delete;
  BlockTerminationSignals& operator=(const BlockTerminationSignals&) = delete;

 private:
  sigset_t previous_;
};

extern "C" void end_on_termination_signal(int signal) {
  const int saved_errno = errno;
  cellmodel::remove_transfer_files();
  detail::remove_pending_temporary();
  // SA_RESETHAND has restored the default action, and the signal stays blocked until the
  // handler returns: raised again here, it then ends the process as it would have without
  // this handler (a parent sees the signal, not an exit status).
  ::raise(signal);
  errno = saved_errno;
}

}  // namespace

namespace detail {

void pending_temporary_begin(const char* path) noexcept {
  const BlockTerminationSignals block;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof temporary_name) return;
  std::memcpy(temporary_name, path, length + 1);
  temporary_marked = 1;
}

void pending_temporary_done() noexcept {
  temporary_marked = 0;
}

void remove_pending_temporary() noexcept {
  if (temporary_marked != 0) ::unlink(temporary_name);
}

}  // namespace detail

TerminationCleanup::TerminationCleanup() {
  struct sigaction action {};
  action.sa_handler = end_on_termination_signal;
  sigemptyset(&action.sa_mask);
  // While one runs, the other waits: the cleanup is done once.
  for (const int s : kSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESETHAND;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &previous_actions[i]);
}

TerminationCleanup::~TerminationCleanup() {
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &previous_actions[i], nullptr);
}

}  // namespace cellfit::estimation
