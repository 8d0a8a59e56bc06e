// File and process safety for every program of cellfit: input files read with a bound on their
// size (never a FIFO or a device), a set of result files replaced whole or not at all, one
// process at a time in a working directory (the lock file ".cellfit.lock"), no temporary file
// left behind by a termination signal, and a console whose lost output is noticed. Uses the
// operating system alone; nothing of the program's own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cellfit::safety {

// Why a file could not be read: what() is the reason in lower case ("is a FIFO, not a regular
// file", "permission denied"); too_large() is set, and the reason is "too large", when the file
// holds more than the reader's limit.
class InputFileError : public std::runtime_error {
 public:
  InputFileError(const std::string& reason, bool too_large)
      : std::runtime_error(reason), too_large_(too_large) {}
  bool too_large() const { return too_large_; }

 private:
  bool too_large_;
};

// A file read in pieces of the caller's size, with a bound on its whole size: the one guard
// against inputs that never end (a FIFO, a device, a link to /dev/zero) or were never meant as
// input, for every reader of the program and its tools.
class BoundedInputFile {
 public:
  // Opens `file` (a symbolic link is followed) without blocking, so that a FIFO is refused at
  // once instead of waiting for a writer. Returns nothing when the file does not exist. Throws
  // InputFileError when it cannot be opened, is not a regular file (a directory, a FIFO, a
  // device) or is larger than `max_size` bytes.
  static std::optional<BoundedInputFile> open(const std::filesystem::path& file,
                                              std::size_t max_size);

  // Reads up to `size` bytes into `buffer`; returns how many, 0 at the end of the file. Throws
  // InputFileError when reading fails or the file has grown beyond `max_size` bytes.
  std::size_t read(char* buffer, std::size_t size);

  BoundedInputFile(BoundedInputFile&& other) noexcept;
  BoundedInputFile& operator=(BoundedInputFile&&) = delete;
  ~BoundedInputFile();

 private:
  BoundedInputFile(int descriptor, std::size_t max_size)
      : descriptor_(descriptor), max_size_(max_size) {}
  int descriptor_;
  std::size_t max_size_;
  std::size_t read_ = 0;
};

// An error of the run's surroundings rather than of an input file: a second run in the same
// directory, a result that cannot be written, a cycle that cannot be simulated at the guess.
// what() is the complete report.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name of the lock file that a run keeps in its working directory while it works.
inline constexpr const char* kLockFileName = ".cellfit.lock";

// The advisory lock of a working directory, held for the object's lifetime: one program at a
// time in a directory, be it a fit, cellfit-prepare writing its input files or cellfit-report
// writing its figures. The kernel drops it when the process ends in any way, so a killed run
// leaves nothing that blocks the next one. Two locks are taken: the directory's own (flock on
// the directory, where it can be opened for reading) and that of the file kLockFileName in
// it, created when missing, which needs no read permission on the directory. The holder
// writes its program name into the lock file, so that a program refused names it. The lock
// file is removed when the lock ends, also by the termination handler of TerminationCleanup;
// only a run killed outright (SIGKILL) leaves it, and the next run takes it over.
class RunLock {
 public:
  // Takes the lock of `directory` for `program` (the name its refusals and the lock file
  // give). Never waits: throws RunError when another process holds it, saying who when the
  // lock file names it ("Another cellfit run is working in this directory; this one ends
  // without reading or writing any file. ..." for cellfit, "A cellfit run is working in DIR;
  // cellfit-prepare ends without writing any file there. ..." for the others), or when no
  // lock can be had (the lock file cannot be created or opened, is no regular file, or the
  // file system cannot lock it); the caller has then touched nothing. A link under the lock
  // file's name is removed, its target left alone.
  explicit RunLock(const std::filesystem::path& directory = ".",
                   const std::string& program = "cellfit");
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Empty: a run that cannot lock its directory refuses rather than warns. Kept for the
  // callers that print it before the banner.
  const std::string& warning() const { return warning_; }

 private:
  std::string lock_file_;
  int directory_descriptor_ = -1;
  int descriptor_ = -1;
  int slot_ = -1;  // of the lock file among the files the termination handler removes
  std::string warning_;
};

// What a write of a set of files says besides an error, one complete sentence each (without a
// "warning:" prefix, which each program writes in its own way): the set is new and the write
// succeeded, but an old content could not be removed ("Fit.csv.tmp could not be removed
// (permission denied): it holds the old content of Fit.csv"), or a directory could not be
// flushed ("the directory . could not be flushed to the disk (input/output error): A and B
// are new but may not survive a system crash"). Empty after a write without trouble.
using WriteWarnings = std::vector<std::string>;

// Replaces each file `files[i].first` by a file that holds exactly `files[i].second`, all of
// them or none. Each content goes first to the temporary file <name>.tmp in the file's own
// directory (a file or link left under that name is removed first and the file created
// exclusively, never through a link); every write, the flush to the disk and the close are
// checked. Only when every temporary file is complete are they put in place, in order, with
// SIGINT, SIGTERM and SIGHUP held back meanwhile so that a signal cannot split the set (a link
// at a name is replaced, its target left alone). Every old file is kept until the whole set is
// in place: exchanged with its temporary file, or, on a file system that cannot exchange two
// names, renamed aside to <name>.old.tmp before the new one is renamed in; so when a later one
// cannot be put in place (an input/output error, a file of another user in a sticky
// directory) the earlier ones are taken back. Then the old contents are removed and the
// directories flushed; a failure of either is a warning, the set being new.
// Throws RunError naming the file and the reason; every file is then exactly as it was and
// every temporary file is gone (a directory under a name among them is refused before
// anything is written), unless taking back fails too: the message then says which files are
// new and where their old contents are kept. At most 8 files.
WriteWarnings write_files_atomically(
    const std::vector<std::pair<std::filesystem::path, std::string>>& files);

// Replaces `path` by a file that holds exactly `content`: write_files_atomically of that one
// file.
WriteWarnings write_file_atomically(const std::filesystem::path& path, std::string_view content);

namespace detail {
// The flush to the disk, the rename and the removal of write_files_atomically (fsync(2),
// renameat2(2) in the working directory with `flags`, unlink(2)); tests put failing or
// interrupting ones here.
extern int (*file_sync)(int descriptor);
extern int (*file_rename)(const char* from, const char* to, unsigned int flags);
extern int (*file_remove)(const char* path);
}  // namespace detail

// While it exists, SIGINT, SIGTERM and SIGHUP remove the temporary files of a
// write_files_atomically in progress and the lock file (and what the caller's cleanup removes),
// leave every result file as it was, and then end the process with the signal's usual status (the
// default action of the signal). A signal that the process was started to ignore (SIGHUP under
// nohup) stays ignored. The previous handlers come back when it is destroyed. For one run at a
// time: the handlers are process-wide. What the cleanup of a termination signal says first: with
// total > 0 the line "Interrupted after <done> of <total> starts; the result files are unchanged"
// on standard output; with total 0 (the start of every process) nothing. A run that works through
// starts calls it as each one finishes.
void set_interruption_progress(int done, int total) noexcept;

class TerminationCleanup {
 public:
  // `also_on_termination`, when given, runs in the handler before the temporary files are
  // removed; it must use only calls that are safe in a signal handler.
  using SignalSafeCleanup = void (*)() noexcept;
  explicit TerminationCleanup(SignalSafeCleanup also_on_termination = nullptr);
  ~TerminationCleanup();
  TerminationCleanup(const TerminationCleanup&) = delete;
  TerminationCleanup& operator=(const TerminationCleanup&) = delete;
};

// Watches the process's standard output for the object's lifetime (one per process, in main):
// every console byte goes out with write(2), buffered as the C library buffers standard
// output, so that the output and its order are unchanged, and the first failure (EBADF,
// ENOSPC, EPIPE, ...) is remembered. A closed descriptor 0, 1 or 2 is first held by /dev/null
// so that no file the run opens takes its number (a closed standard output counts as a
// failure), and SIGPIPE is ignored so that a reader that went away cannot end the run before
// its result files are written.
// Makes the watched console write out what it holds whenever a piece of text handed to it
// whole (a string, not a single character) ends a line, whatever standard output is (a pipe,
// a file): for runs whose progress must show while they work. Nothing without a ConsoleWatch.
void console_by_line();

class ConsoleWatch {
 public:
  ConsoleWatch();
  ~ConsoleWatch();
  ConsoleWatch(const ConsoleWatch&) = delete;
  ConsoleWatch& operator=(const ConsoleWatch&) = delete;

  // Flushes the console. Returns `status` when every byte was written; otherwise writes one
  // line to standard error ("cellfit: the console output was lost (standard output: <reason>);
  // the run ended with status <status>") and returns 1.
  int finish(int status);
};

}  // namespace cellfit::safety
