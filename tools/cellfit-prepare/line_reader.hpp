// The lines of a cycler's export, one at a time, read in pieces: the whole file is never
// held, and no line may grow without bound.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cellfit::prepare {

// The longest line: a line of an export is at most a few hundred bytes.
inline constexpr std::size_t kMaxLineLength = std::size_t{1} << 20;

// The lines of an export, one at a time, from whatever supplies its bytes.
class LineReader {
 public:
  using Fill = std::function<std::size_t(char*, std::size_t)>;
  // `fill` puts up to `size` bytes into `buffer` and returns how many, 0 at the end; `file`
  // names the export in messages and must outlive the reader.
  LineReader(Fill fill, const std::string& file);

  // The next line without its end (LF, CR LF or CR) in `line`; false at the end. Throws
  // PrepareError naming the file and the line when a line is longer than kMaxLineLength.
  bool next(std::string& line);

  // Whether the last line that next() gave ended with a line end: a file cut short, or still
  // being written, ends in a line without one.
  bool ended() const { return ended_; }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  Fill fill_;
  const std::string& file_;
  std::vector<char> buffer_;
  std::size_t position_ = 0, size_ = 0;
  bool finished_ = false, after_cr_ = false, ended_ = true;
  int number_ = 0;
};

}  // namespace cellfit::prepare
