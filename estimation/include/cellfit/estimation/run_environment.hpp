// The safeguards of a run in a working directory, shared by every mode of the program: one run
// per directory, result files replaced whole or not at all, no transfer or temporary file left
// behind by an interrupted run, and every error reported on the console with exit status 1.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cellfit::estimation {

// An error of the run's surroundings rather than of an input file: a second run in the same
// directory, a result that cannot be written, a cycle that cannot be simulated at the guess.
// what() is the complete report.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The advisory lock of a working directory, held for the object's lifetime. The kernel drops it
// when the process ends in any way, so a killed run leaves nothing that blocks the next one.
// No file is created: the lock sits on the directory itself.
class RunLock {
 public:
  // Takes the lock of `directory`. Throws RunError when another process holds it; the caller
  // has then touched nothing. Where the file system cannot lock at all, the run goes on
  // unprotected and warning() says so.
  explicit RunLock(const std::filesystem::path& directory = ".");
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // One console line when the directory could not be locked; empty otherwise.
  const std::string& warning() const { return warning_; }

 private:
  int descriptor_ = -1;
  std::string warning_;
};

// Replaces `path` by a file that holds exactly `content`. The content goes to the temporary
// file `path` + ".tmp" in the same directory (a file or link left under that name is removed
// first and the file created exclusively); every write, the flush to the disk and the close
// are checked, and only then is it renamed over `path` (a link at `path` is replaced, its
// target left alone). On any failure it throws RunError naming `path` and the reason; `path`
// is then exactly as it was and the temporary file is gone.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// While it exists, SIGINT and SIGTERM remove the transfer files and the temporary file of a
// write_file_atomically in progress, leave every result file as it was, and then end the
// process with the signal's usual status (the default action of the signal). The previous
// handlers come back when it is destroyed. For one run at a time: the handlers are
// process-wide.
class TerminationCleanup {
 public:
  TerminationCleanup();
  ~TerminationCleanup();
  TerminationCleanup(const TerminationCleanup&) = delete;
  TerminationCleanup& operator=(const TerminationCleanup&) = delete;
};

// Runs `body` and returns its exit status. Every exception that leaves it is reported on the
// console as one line and turned into exit status 1: textio::FatalInputError as
// "Fatal input error: <report>", RunError as its report, std::bad_alloc as
// "Fatal error: out of memory", any other exception as "Fatal error: <what>".
int run_reporting_errors(const std::function<int()>& body);

// The usual setting of a run: the error reports of run_reporting_errors around the lock of
// the working directory and the termination cleanup, in this order; once the lock is held,
// transfer files that a killed run left are removed (cellmodel::remove_transfer_files).
// `body` receives the lock's warning line (usually empty) to print before the banner.
int run_in_working_directory(const std::function<int(const std::string& lock_warning)>& body);

}  // namespace cellfit::estimation
