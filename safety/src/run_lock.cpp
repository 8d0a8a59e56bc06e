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

constexpr const char* kBusy =
    "Another cellfit run is working in this directory; this one ends without reading or "
    "writing any file. Wait for it to end, or give each run a directory of its own.";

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

RunLock::RunLock(const std::filesystem::path& directory)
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
      throw RunError(kBusy);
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
    // O_NONBLOCK: a FIFO planted under the name must not hold the open.
    const int descriptor =
        ::open(name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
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
      ::close(descriptor);
      if (directory_descriptor_ >= 0) ::close(directory_descriptor_);
      if (error == EWOULDBLOCK) throw RunError(kBusy);
      refuse("locking " + lock_file_, reason(error));
    }
    struct stat named {};
    if (::lstat(name, &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      descriptor_ = descriptor;
      // Removed by the termination handler too, which runs while the lock is held.
      slot_ = detail::pending_temporary_begin(name);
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
