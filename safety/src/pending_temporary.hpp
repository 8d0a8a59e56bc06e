// The files that a run removes when a termination signal ends it (the temporary files that
// write_files_atomically is writing, and the lock file of RunLock), and the block of the
// termination signals across the renames of a set.
#pragma once

#include <signal.h>

namespace cellfit::safety::detail {

// The signals after which a run cleans up and ends: an interrupt, a termination request and a
// closed terminal.
inline constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// How many files can be marked at once: a set of write_files_atomically and the lock files
// (one per directory that cellfit-prepare --all-cycles holds; a lock file beyond these stays
// after a signal, and the next run takes it over).
inline constexpr int kMaxFilesInOneSet = 8;
inline constexpr int kMaxPendingTemporaries = kMaxFilesInOneSet + 56;

// Marks `path` as a file to remove should the run be ended by a signal before
// pending_temporary_done(slot); the name is copied. Returns the slot, or -1 when nothing could
// be marked (every slot taken, or a name too long to copy).
int pending_temporary_begin(const char* path) noexcept;
void pending_temporary_done(int slot) noexcept;

// Removes every marked file. Only system calls that are safe in a signal handler.
void remove_pending_temporaries() noexcept;

// Blocks the termination signals of this thread for the object's lifetime; one that arrives
// meanwhile is delivered when the block ends.
class BlockTerminationSignals {
 public:
  BlockTerminationSignals() noexcept;
  ~BlockTerminationSignals();
  BlockTerminationSignals(const BlockTerminationSignals&) = delete;
  BlockTerminationSignals& operator=(const BlockTerminationSignals&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace cellfit::safety::detail
