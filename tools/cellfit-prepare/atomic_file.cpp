#include "atomic_file.hpp"

#include <fcntl.h>
#include <stdlib.h>  // mkstemp
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "prepare_error.hpp"

namespace cellfit::prepare {
namespace {

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::filesystem::path temporary_name_for(const std::filesystem::path& file) {
  std::filesystem::path name = file;
  name += ".partial";
  return name;
}

void write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  // A unique name beside the target: the rename then stays within one file system.
  std::string pattern = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw PrepareError("cannot write " + file.string() + ": " + std::strerror(errno));
  }
  // mkstemp creates the file for its owner only; a written input file is as readable as any.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, content);
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(pattern.c_str(), file.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    std::remove(pattern.c_str());
    throw PrepareError("cannot write " + file.string() + ": " + std::strerror(error));
  }
}

}  // namespace cellfit::prepare
