// The transfer files that carry the cell state from one step of a cycle to the next.
#pragma once

#include <cstddef>
#include <string_view>

#include "cellfit/textio.hpp"

namespace cellfit::cellmodel::detail {

// Removes `file_name` when it is a regular file or a symbolic link (the link, not its target)
// and leaves anything else of that name. Returns false when nothing of that name exists.
// Safe in a signal handler.
bool remove_transfer_file(const char* file_name) noexcept;

// One read statement of seven doubles with an end-of-file branch into Y(1..7), through a
// holding buffer, so that a text ending early leaves Y as it was; an empty value keeps the
// value Y had. Returns false when the text ends before the seventh value.
bool read_state(textio::FreeFormatReader& reader, double* Y);

// A transfer file between two steps of one cycle: the step before rewrites it after every
// output (write), the step after reads the state from it and deletes it (take_state).
//
// The file is created at the first write and kept open until it is taken: each write puts the
// whole content at the start of the file with pwrite(2), in place, because reopening and
// truncating the file after every output would make the file system flush it each time, a
// hundred times the cost of the write. No memory mapping: a file that another process cuts
// meanwhile is written whole again by the next write, and read as it then stands, never the
// cause of a signal. After write() returns, the file holds exactly `content` (unless another
// process wrote more into it meanwhile). take_state() deletes the file and reads it with pread(2)
// through the descriptor that is still open, which saves opening it a second time.
class TransferFile {
 public:
  // `write_unit` and `read_unit` are the connection numbers that messages name.
  TransferFile(const char* file_name, int write_unit, int read_unit)
      : file_name_(file_name), write_unit_(write_unit), read_unit_(read_unit) {}
  ~TransferFile();  // closes; leaves the file itself alone
  TransferFile(const TransferFile&) = delete;
  TransferFile& operator=(const TransferFile&) = delete;

  // The first write removes a regular file or link of the name and creates the file afresh,
  // exclusively. Throws textio::FatalInputError naming the file and the reason when it cannot
  // be created (a directory of that name, say) or written.
  void write(std::string_view content);

  // Reads seven doubles from the file in one read statement into Y(1..7) and deletes the
  // file, as read_transfer_state does; when this object has not written the file, it is
  // read by name. Returns false and leaves Y unchanged when the file is missing or ends
  // before the seventh value.
  bool take_state(double* Y);

 private:
  [[noreturn]] void fail(const char* what, int error) const;
  void release();

  const char* file_name_;
  int write_unit_;
  int read_unit_;
  int descriptor_ = -1;
  std::size_t file_size_ = 0;  // length of the content last written
};

}  // namespace cellfit::cellmodel::detail
