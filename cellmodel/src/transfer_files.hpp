// Writing the transfer files that carry the cell state from one step to the next.
#pragma once

#include <cstddef>
#include <string_view>

namespace cellfit::cellmodel::detail {

// A transfer file that is rewritten after every output of a step. The file is opened and
// sized at the first write and kept mapped into memory until the object is destroyed; each
// write replaces the whole content in place, because reopening and truncating the file after
// every output would make the file system flush it each time, a hundred times the cost of the
// write, and even a write system call per output costs as much as the formatting. After
// write() returns, the file holds exactly `content` as far as any reader is concerned.
class TransferFileWriter {
 public:
  TransferFileWriter(const char* file_name, int unit) : file_name_(file_name), unit_(unit) {}
  ~TransferFileWriter();
  TransferFileWriter(const TransferFileWriter&) = delete;
  TransferFileWriter& operator=(const TransferFileWriter&) = delete;

  // Throws textio::FatalInputError naming the file when it cannot be opened or written.
  void write(std::string_view content);

 private:
  [[noreturn]] void fail(const char* what) const;

  const char* file_name_;
  int unit_;
  int descriptor_ = -1;
  char* mapping_ = nullptr;    // the file's bytes, shared with the file system
  std::size_t file_size_ = 0;  // length of the file (and of the mapping) as it stands
};

}  // namespace cellfit::cellmodel::detail
