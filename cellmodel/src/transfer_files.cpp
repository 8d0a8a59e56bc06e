#include "transfer_files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::cellmodel {
namespace detail {

TransferFileWriter::~TransferFileWriter() {
  if (mapping_ != nullptr) ::munmap(mapping_, file_size_);
  if (descriptor_ >= 0) ::close(descriptor_);
}

void TransferFileWriter::fail(const char* what) const {
  throw textio::FatalInputError(std::string("cannot ") + what + " file " + file_name_ + ", unit " +
                                std::to_string(unit_));
}

void TransferFileWriter::write(std::string_view content) {
  if (mapping_ != nullptr && content.size() == file_size_) {
    // The usual case: the fields have fixed widths, so the content has the length of the
    // mapped file. Writing through the shared mapping puts the bytes into the file's pages
    // at once (any reader of the file sees them) and costs no system call.
    std::memcpy(mapping_, content.data(), content.size());
    return;
  }
  if (descriptor_ < 0) {
    descriptor_ = ::open(file_name_, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor_ < 0) fail("open");
  }
  if (mapping_ != nullptr) {
    ::munmap(mapping_, file_size_);
    mapping_ = nullptr;
  }
  // Sized once per step (a file left by an earlier run is cut or grown to length here), then
  // mapped for the rewrites that follow.
  if (::ftruncate(descriptor_, static_cast<off_t>(content.size())) != 0) fail("write");
  file_size_ = content.size();
  if (content.empty()) return;
  void* mapping =
      ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor_, 0);
  if (mapping == MAP_FAILED) fail("write");
  mapping_ = static_cast<char*>(mapping);
  std::memcpy(mapping_, content.data(), content.size());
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
