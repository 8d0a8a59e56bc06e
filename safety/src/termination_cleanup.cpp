#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "cellfit/safety.hpp"
#include "pending_temporary.hpp"

namespace cellfit::safety {
namespace {

constexpr auto& kSignals = detail::kTerminationSignals;
constexpr int kSignalCount = static_cast<int>(std::size(kSignals));

// A signal handler reaches only what lives outside any object; the handlers, and so this
// state, are process-wide anyway.
struct sigaction previous_actions[kSignalCount];
bool installed[kSignalCount];

struct PendingTemporary {
  char name[4096];
  volatile sig_atomic_t marked;
};
PendingTemporary pending[detail::kMaxPendingTemporaries];

// What the caller of TerminationCleanup removes besides the temporary files.
TerminationCleanup::SignalSafeCleanup also_on_termination_signal = nullptr;

// The progress a run reports (set_interruption_progress); total 0: none to report.
volatile sig_atomic_t progress_done = 0;
volatile sig_atomic_t progress_total = 0;

// Appends the decimal digits of `value` (not negative) at `at`; returns the new end. By hand:
// the formatting functions of the library are not safe in a signal handler.
char* append_number(char* at, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 24);
  while (count > 0) *at++ = digits[--count];
  return at;
}

char* append_text(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

// "Interrupted after K of N starts; the result files are unchanged" on standard output, with
// write(2) alone, when a run reported its progress.
void report_interruption() {
  const long total = progress_total;
  if (total <= 0) return;
  char line[128];
  char* end = append_text(line, "Interrupted after ");
  end = append_number(end, progress_done);
  end = append_text(end, " of ");
  end = append_number(end, total);
  end = append_text(end, " starts; the result files are unchanged\n");
  // It follows the last complete line: the modes that report progress write the console by
  // line (console_by_line), so nothing of theirs waits in a buffer.
  const ssize_t ignored = ::write(STDOUT_FILENO, line, static_cast<std::size_t>(end - line));
  static_cast<void>(ignored);
}

extern "C" void end_on_termination_signal(int signal) {
  const int saved_errno = errno;
  report_interruption();
  if (also_on_termination_signal != nullptr) also_on_termination_signal();
  detail::remove_pending_temporaries();
  // SA_RESETHAND has restored the default action, and the signal stays blocked until the
  // handler returns: raised again here, it then ends the process as it would have without
  // this handler (a parent sees the signal, not an exit status).
  ::raise(signal);
  errno = saved_errno;
}

}  // namespace

void set_interruption_progress(int done, int total) noexcept {
  progress_total = 0;  // never a count of one call with the total of another
  progress_done = done;
  progress_total = total;
}

namespace detail {

BlockTerminationSignals::BlockTerminationSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kTerminationSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

BlockTerminationSignals::~BlockTerminationSignals() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int pending_temporary_begin(const char* path) noexcept {
  // The handler never sees a half-copied name.
  const BlockTerminationSignals block;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof pending[0].name) return -1;
  for (int slot = 0; slot < kMaxPendingTemporaries; ++slot) {
    if (pending[slot].marked != 0) continue;
    std::memcpy(pending[slot].name, path, length + 1);
    pending[slot].marked = 1;
    return slot;
  }
  return -1;
}

void pending_temporary_done(int slot) noexcept {
  if (slot >= 0 && slot < kMaxPendingTemporaries) pending[slot].marked = 0;
}

void remove_pending_temporaries() noexcept {
  for (PendingTemporary& temporary : pending) {
    if (temporary.marked != 0) ::unlink(temporary.name);
  }
}

}  // namespace detail

TerminationCleanup::TerminationCleanup(SignalSafeCleanup also_on_termination) {
  also_on_termination_signal = also_on_termination;
  struct sigaction action {};
  action.sa_handler = end_on_termination_signal;
  sigemptyset(&action.sa_mask);
  // While one runs, the others wait: the cleanup is done once.
  for (const int s : kSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  for (int i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], nullptr, &previous_actions[i]);
    // A signal the run was started to ignore (SIGHUP under nohup, SIGINT in a background job)
    // stays ignored: it must not end the run.
    installed[i] = previous_actions[i].sa_handler != SIG_IGN;
    if (installed[i]) sigaction(kSignals[i], &action, nullptr);
  }
}

TerminationCleanup::~TerminationCleanup() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (installed[i]) sigaction(kSignals[i], &previous_actions[i], nullptr);
  }
  also_on_termination_signal = nullptr;
}

}  // namespace cellfit::safety
