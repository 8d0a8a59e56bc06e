#include "transfer_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::cellmodel {
namespace detail {

TransferFile::~TransferFile() {
  release();
}

void TransferFile::release() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  file_size_ = 0;
}

bool remove_transfer_file(const char* file_name) noexcept {
  struct stat status {};
  if (::lstat(file_name, &status) != 0) return errno != ENOENT;
  if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) ::unlink(file_name);
  return true;
}

void TransferFile::fail(const char* what, int error) const {
  std::string reason = std::generic_category().message(error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] + ('a' - 'A'));
  }
  throw textio::FatalInputError(std::string("cannot ") + what + " file " + file_name_ + ", unit " +
                                std::to_string(write_unit_) + ": " + reason);
}

void TransferFile::write(std::string_view content) {
  if (descriptor_ < 0) {
    // The first write of the step creates the file afresh. A file or link left under the name
    // is removed first and the new file is created exclusively: the program never writes
    // through a link planted there, nor into a file it did not create. Anything else of that
    // name (a directory, say) stays and makes the creation fail.
    remove_transfer_file(file_name_);
    descriptor_ = ::open(file_name_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor_ < 0) {
      struct stat status {};
      const int error = errno;
      if (error == EEXIST && ::lstat(file_name_, &status) == 0 && S_ISDIR(status.st_mode)) {
        fail("create", EISDIR);
      }
      fail("create", error);
    }
  }
  // The whole content at the start of the file, replacing the last one in place. A file cut
  // from outside meanwhile is simply written whole again: a write beyond the end of a file
  // extends it, where a store through a mapping would have raised SIGBUS.
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t count = ::pwrite(descriptor_, content.data() + written, content.size() - written,
                                   static_cast<off_t>(written));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("write", errno);
    if (count == 0) fail("write", ENOSPC);
    written += static_cast<std::size_t>(count);
  }
  // The fields have fixed widths, so the content keeps its length; should it shrink, the rest
  // of the old one goes.
  if (content.size() < file_size_ &&
      ::ftruncate(descriptor_, static_cast<off_t>(content.size())) != 0) {
    fail("write", errno);
  }
  file_size_ = content.size();
}

bool read_state(textio::FreeFormatReader& reader, double* Y) {
  double held[kStateSize];
  for (int i = 0; i < kStateSize; ++i) held[i] = Y[i];
  const int status =
      reader.read({&held[0], &held[1], &held[2], &held[3], &held[4], &held[5], &held[6]},
                  /*end_of_file_branch=*/true);
  if (status != 0) return false;
  for (int i = 0; i < kStateSize; ++i) Y[i] = held[i];
  return true;
}

namespace {

// The file is deleted once read, also when its content stops the run.
struct DeleteOnExit {
  const char* file;
  ~DeleteOnExit() { remove_transfer_file(file); }
};

}  // namespace

bool TransferFile::take_state(double* Y) {
  if (descriptor_ < 0) {
    release();
    return read_transfer_state(file_name_, read_unit_, Y);
  }
  // The file is still open here, so it is read through the descriptor rather than opened
  // again by name, and deleted first. A file that has gone meanwhile (removed from outside)
  // counts as missing; one cut or rewritten from outside is read as it now stands.
  const bool gone = !remove_transfer_file(file_name_);
  std::string text;
  if (!gone) {
    // A regular file (this object created it), so a read that returns less than asked for has
    // met the end of the file.
    std::size_t size = 0;
    for (;;) {
      text.resize(size + std::max<std::size_t>(file_size_ + 1, 4096));
      const ssize_t count =
          ::pread(descriptor_, text.data() + size, text.size() - size, static_cast<off_t>(size));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        throw textio::FatalInputError(std::string("cannot open file ") + file_name_ + ", unit " +
                                      std::to_string(read_unit_));
      }
      if (count == 0) break;
      size += static_cast<std::size_t>(count);
      if (size < text.size()) break;
    }
    text.resize(size);
  }
  release();
  if (gone) return false;
  textio::FreeFormatReader reader(std::move(text), file_name_, read_unit_);
  return read_state(reader, Y);
}

}  // namespace detail

void remove_transfer_files() noexcept {
  detail::remove_transfer_file(kChargeTransferFile);
  detail::remove_transfer_file(kHoldTransferFile);
}

bool read_transfer_state(const char* file_name, int unit, double* Y) {
  std::optional<textio::FreeFormatReader> reader;
  {
    const detail::DeleteOnExit delete_on_exit{file_name};
    reader = textio::FreeFormatReader::open_existing(file_name, unit);
    if (!reader) return false;
  }
  return detail::read_state(*reader, Y);
}

}  // namespace cellfit::cellmodel
