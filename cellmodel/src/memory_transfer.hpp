// The text of a transfer file, and the hand-over that carries it between two steps in memory.
#pragma once

#include <string>
#include <string_view>

#include "cellfit/cellmodel.hpp"

namespace cellfit::cellmodel::detail {

// Appends the content a transfer file holds after an output: y1..y6 in one write statement
// (two lines of three fields), then `last_line`, the line of the seventh item, which is the
// same at every output of a step. Allocates nothing once `text` has the capacity.
void append_transfer_text(std::string& text, const double* y, std::string_view last_line);

// Reads seven doubles from `text`, the content of a transfer file, into Y(1..7) exactly as
// reading the file does: one read statement with an end-of-file branch; false and Y unchanged
// when the text ends before the seventh value; a syntax or conversion error throws
// textio::FatalInputError naming `file_name` and `unit`. Text in the form the transfer write
// produces (numbers, blanks, line ends) is read without allocating.
bool read_transfer_text(std::string_view text, const char* file_name, int unit, double* Y);

// The in-memory counterpart of a TransferFile: write() keeps the state of the latest output,
// take_state() hands it to the next step through the text the file would have held, so that
// the next step starts from exactly the state the file would give it. Allocates nothing after
// construction (the state's text is formatted into a buffer reserved here).
class MemoryTransfer {
 public:
  // `file_name` and `unit` name the file in the report of a state it could not carry.
  MemoryTransfer(const char* file_name, int unit);

  // Forgets what was written: take_state() then finds nothing, like a missing file.
  void clear() { holding_ = false; }

  // The state y1..y6 of the latest output and the line of the seventh item.
  void write(const double* y, std::string_view last_line);

  // As TransferFile::take_state: Y(1..7) from the text of the latest write, which is then
  // forgotten; false and Y unchanged when nothing was written.
  bool take_state(double* Y);

 private:
  const char* file_name_;
  int unit_;
  bool holding_ = false;
  double held_[kDifferentialCount] = {};
  std::string last_line_;
  std::string text_;
};

}  // namespace cellfit::cellmodel::detail
