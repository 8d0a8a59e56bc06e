#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "cellfit/estimation/run_environment.hpp"
#include "pending_temporary.hpp"

namespace cellfit::estimation {
namespace {

std::string reason(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Marks the temporary file for the termination handler from before it is created; removes it,
// once created, unless it has been renamed, and unmarks it.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {
    detail::pending_temporary_begin(path_.c_str());
  }
  ~TemporaryFile() {
    if (descriptor >= 0) ::close(descriptor);
    if (created && !renamed) ::unlink(path_.c_str());
    detail::pending_temporary_done();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }

  int descriptor = -1;
  bool created = false;
  bool renamed = false;

 private:
  std::string path_;
};

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  const auto fail = [&](const std::string& what, int error) {
    throw RunError("cannot write file " + path.string() + ": " + what + ": " + reason(error) +
                   "; the file was left as it was");
  };

  const std::string temporary_path = path.string() + ".tmp";
  // A regular file or link left by a run that was killed: the name is this program's own.
  struct stat status {};
  if (::lstat(temporary_path.c_str(), &status) == 0 &&
      (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) {
    ::unlink(temporary_path.c_str());
  }
  TemporaryFile temporary(temporary_path);
  int descriptor = -1;
  do {
    descriptor =
        ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) fail("creating " + temporary_path, errno);
  temporary.descriptor = descriptor;
  temporary.created = true;

  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t count = ::write(descriptor, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("writing " + temporary_path, errno);
    if (count == 0) fail("writing " + temporary_path, ENOSPC);
    written += static_cast<std::size_t>(count);
  }
  // A full disk can show only here: the file system may reserve the space at the flush.
  if (::fsync(descriptor) != 0) fail("writing " + temporary_path, errno);
  temporary.descriptor = -1;
  if (::close(descriptor) != 0) fail("closing " + temporary_path, errno);
  if (std::rename(temporary_path.c_str(), path.c_str()) != 0) {
    fail("renaming " + temporary_path + " over it", errno);
  }
  temporary.renamed = true;
}

}  // namespace cellfit::estimation
