/*
 * Takes a non-blocking exclusive flock on the directory itself, with no separate lock file, and
 * holds it while the object's descriptor stays open. A lock held elsewhere throws. Any other
 * failure sets warning_ and leaves the object without a lock, so the caller can go on.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "cellfit/estimation/run_environment.hpp"

namespace cellfit::estimation {

RunLock::RunLock(const std::filesystem::path& directory) {
  descriptor_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = errno;
  if (descriptor_ >= 0) {
    int status = 0;
    do {
      status = ::flock(descriptor_, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    if (status == 0) return;
    // Saved first, since close may overwrite errno.
    error = errno;
    ::close(descriptor_);
    // Keeps the destructor from closing it again.
    descriptor_ = -1;
    if (error == EWOULDBLOCK) {
      throw RunError(
          "Another cellfit run is working in this directory; this one ends without reading or "
          "writing any file. Wait for it to end, or give each run a directory of its own.");
    }
  }
  warning_ = "Warning: the working directory cannot be locked (" +
             std::generic_category().message(error) +
             "); a second run started here at the same time would not be refused";
}

RunLock::~RunLock() {
  // Closing the last descriptor of the directory releases the lock.
  if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace cellfit::estimation
