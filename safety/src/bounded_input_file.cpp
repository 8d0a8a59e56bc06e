#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "cellfit/safety.hpp"

namespace cellfit::safety {
namespace {

// The system's text for `error`, starting in lower case like the program's own reasons.
std::string errno_text(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// What the file is when it is not a regular file, for the report.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

}  // namespace

std::optional<BoundedInputFile> BoundedInputFile::open(const std::filesystem::path& file,
                                                       std::size_t max_size) {
  int descriptor = -1;
  do {
    descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw InputFileError(errno_text(errno), false);
  }
  BoundedInputFile opened(descriptor, max_size);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) throw InputFileError(errno_text(errno), false);
  if (!S_ISREG(status.st_mode)) throw InputFileError(kind_of(status.st_mode), false);
  if (status.st_size > static_cast<off_t>(max_size)) throw InputFileError("too large", true);
  return opened;
}

BoundedInputFile::BoundedInputFile(BoundedInputFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      max_size_(other.max_size_),
      read_(other.read_) {}

BoundedInputFile::~BoundedInputFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::size_t BoundedInputFile::read(char* buffer, std::size_t size) {
  // One byte past the limit may be read, so that a file that grows while it is read is caught.
  if (read_ > max_size_) throw InputFileError("too large", true);
  for (;;) {
    const ssize_t count = ::read(descriptor_, buffer, size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw InputFileError(errno_text(errno), false);
    read_ += static_cast<std::size_t>(count);
    if (read_ > max_size_) throw InputFileError("too large", true);
    return static_cast<std::size_t>(count);
  }
}

}  // namespace cellfit::safety
