#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "cellfit/safety.hpp"
#include "pending_temporary.hpp"

namespace cellfit::safety {
namespace {

constexpr const char* kProgram = "cellfit";

// The longest program name kept in the lock file; a longer one is not this project's.
constexpr std::size_t kMaxHolderLength = 64;

// The program named in the lock file open at `descriptor`, or empty: its holder writes the
// name once it holds the lock, so a file just created, or one of an older version, has none.
std::string holder_of(int descriptor) {
  char text[kMaxHolderLength + 1];
  const ssize_t count = ::pread(descriptor, text, sizeof text, 0);
  if (count <= 0 || static_cast<std::size_t>(count) > kMaxHolderLength) return "";
  std::string name(text, static_cast<std::size_t>(count));
  if (name.back() != '\n') return "";
  name.pop_back();
  for (const char c : name) {
    if (!(c == '-' || (c >= 'a' && c <= 'z'))) return "";
  }
  return name;
}

// The holder of the lock file `name`, read without following a link or waiting on a FIFO.
std::string holder_of(const char* name) {
  const int descriptor = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return "";
  struct stat status {};
  const std::string holder =
      ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) ? holder_of(descriptor) : "";
  ::close(descriptor);
  return holder;
}

// The refusal of `program` while `holder` (empty: unknown) works in `directory`. cellfit
// refuses before it reads anything; the others have read their inputs elsewhere and write
// nothing into the directory.
[[noreturn]] void refuse_busy(const std::filesystem::path& directory, const std::string& program,
                              const std::string& holder) {
  const std::string where = directory == "." ? std::string("this directory") : directory.string();
  const bool unknown = holder.empty() || holder == kProgram;
  std::string who;
  if (unknown && program == kProgram) {
    who = "Another cellfit run";
  } else if (holder == program) {
    who = "Another " + program + " run";
  } else {
    who = unknown ? "A cellfit run" : holder;
  }
  if (program == kProgram) {
    throw RunError(who + " is working in " + where +
                   "; this one ends without reading or writing any file. Wait for it to end, or "
                   "give each run a directory of its own.");
  }
  throw RunError(who + " is working in " + where + "; " + program +
                 " ends without writing any file there. Wait for it to end, or give each run a "
                 "directory of its own.");
}

// A planted link, or a file removed under a run's hands, takes another round; more than a
// few means someone keeps changing the name.
constexpr int kLockAttempts = 8;

std::string reason(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
  throw RunError("cannot lock the working directory: " + what + ": " + why +
                 "; the run ends without reading or writing any file");
}

int lock_without_waiting(int descriptor) {
  int status = 0;
  do {
    status = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  return status == 0 ? 0 : errno;
}

}  // namespace

RunLock::RunLock(const std::filesystem::path& directory, const std::string& program)
    : lock_file_(directory == "." ? std::string(kLockFileName)
                                  : (directory / kLockFileName).string()) {
  // The directory's own lock first, where the directory can be opened for reading: a run that
  // finds it held has touched nothing, not even the lock file.
  directory_descriptor_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_descriptor_ >= 0) {
    const int error = lock_without_waiting(directory_descriptor_);
    if (error == EWOULDBLOCK) {
      ::close(directory_descriptor_);
      directory_descriptor_ = -1;
      refuse_busy(directory, program, holder_of(lock_file_.c_str()));
    }
    // A file system without locks on directories: the lock file below decides alone.
    if (error != 0) {
      ::close(directory_descriptor_);
      directory_descriptor_ = -1;
    }
  }

  // The lock file serves every run, also in a directory that can be written but not read.
  // It is removed by its holder while the lock is held; a run that locked a file just
  // removed (opened before the removal) sees another file, or none, under the name and tries
  // again, so that two runs never hold locks on two different files.
  const char* name = lock_file_.c_str();
  for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
    // O_NONBLOCK: a FIFO planted under the name must not hold the open. Opened for writing to
    // name the holder; a lock file left by another user that cannot be written still locks.
    constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int descriptor = ::open(name, O_RDWR | kFlags, 0644);
    if (descriptor < 0 && errno == EACCES) descriptor = ::open(name, O_RDONLY | kFlags, 0644);
    if (descriptor < 0) {
      const int error = errno;
      struct stat status {};
      // A link is never this program's lock: it goes, and its target is left alone.
      if (error == ELOOP && ::lstat(name, &status) == 0 && S_ISLNK(status.st_mode)) {
        ::unlink(name);
        continue;
      }
      if (error == EINTR) continue;
      if (directory_descriptor_ >= 0) ::close(directory_descriptor_);
      refuse("opening " + lock_file_, reason(error));
    }
    struct stat opened {};
    if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(descriptor);
      if (directory_descriptor_ >= 0) ::close(directory_descriptor_);
      refuse("opening " + lock_file_, "it is not a regular file");
    }
    const int error = lock_without_waiting(descriptor);
    if (error != 0) {
      if (directory_descriptor_ >= 0) ::close(directory_descriptor_);
      if (error == EWOULDBLOCK) {
        const std::string holder = holder_of(descriptor);
        ::close(descriptor);
        refuse_busy(directory, program, holder);
      }
      ::close(descriptor);
      refuse("locking " + lock_file_, reason(error));
    }
    struct stat named {};
    if (::lstat(name, &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      descriptor_ = descriptor;
      // Removed by the termination handler too, which runs while the lock is held.
      slot_ = detail::pending_temporary_begin(name);
      // Who holds it, for the refusal of the next one; a file that cannot be written or
      // filled stays unnamed, which only makes that refusal less specific.
      const std::string line = program + "\n";
      if (::ftruncate(descriptor, 0) == 0) {
        const ssize_t written = ::pwrite(descriptor, line.data(), line.size(), 0);
        static_cast<void>(written);
      }
      return;
    }
    ::close(descriptor);
  }
  if (directory_descriptor_ >= 0) ::close(directory_descriptor_);
  refuse("locking " + lock_file_, "the file was replaced at every attempt");
}

RunLock::~RunLock() {
  // Unmarked before the removal: a signal between the two must not remove a file that a
  // next run has created and locked meanwhile. The file goes while the lock is held.
  detail::pending_temporary_done(slot_);
  ::unlink(lock_file_.c_str());
  ::close(descriptor_);
  // Closing the last descriptor of the directory releases its lock.
  if (directory_descriptor_ >= 0) ::close(directory_descriptor_);
}

}  // namespace cellfit::safety
