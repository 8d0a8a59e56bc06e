#include "transfer_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::cellmodel {
namespace detail {

TransferFileWriter::~TransferFileWriter() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void TransferFileWriter::fail(const char* what) const {
  throw textio::FatalInputError(std::string("cannot ") + what + " file " + file_name_ + ", unit " +
                                std::to_string(unit_));
}

void TransferFileWriter::write(std::string_view content) {
  if (descriptor_ < 0) {
    // Not truncated on opening: a file left by an earlier run is overwritten like any later
    // content and cut to length below.
    descriptor_ = ::open(file_name_, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor_ < 0) fail("open");
    struct stat status;
    if (::fstat(descriptor_, &status) != 0) fail("write");
    file_size_ = static_cast<std::size_t>(status.st_size);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pwrite(descriptor_, content.data() + done, content.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
  // The fields have fixed widths, so after the first write of a step this never cuts.
  if (file_size_ > content.size()) {
    if (::ftruncate(descriptor_, static_cast<off_t>(content.size())) != 0) fail("write");
  }
  file_size_ = content.size();
}

}  // namespace detail

bool read_transfer_state(const char* file_name, int unit, double* Y) {
  std::error_code ignored;
  if (!std::filesystem::exists(file_name, ignored)) return false;
  // The file is deleted once read, also when its content stops the run.
  struct DeleteOnExit {
    const char* file;
    ~DeleteOnExit() { std::remove(file); }
  } delete_on_exit{file_name};

  auto reader = textio::FreeFormatReader::open(file_name, unit);
  // A holding buffer, so that a file ending early leaves Y as it was; an empty value keeps
  // the value Y had.
  double held[kStateSize];
  for (int i = 0; i < kStateSize; ++i) held[i] = Y[i];
  const int status =
      reader.read({&held[0], &held[1], &held[2], &held[3], &held[4], &held[5], &held[6]},
                  /*end_of_file_branch=*/true);
  if (status != 0) return false;
  for (int i = 0; i < kStateSize; ++i) Y[i] = held[i];
  return true;
}

}  // namespace cellfit::cellmodel
