/*
 * Splits a byte stream into lines, refilling one fixed buffer each time it is used up. A line may
 * span several fills, so it is gathered piece by piece.
 */
#include "line_reader.hpp"

#include <utility>

#include "prepare_error.hpp"

namespace cellfit::prepare {

LineReader::LineReader(Fill fill, const std::string& file) : fill_(std::move(fill)), file_(file) {
  buffer_.resize(kChunk);
}

bool LineReader::next(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (position_ == size_) {
      if (finished_) {
        // Bytes followed the last line end, so this final line has none; after "a\n", any is false
        // here and ended_ stays true.
        if (any) ended_ = false;
        return any;
      }
      size_ = fill_(buffer_.data(), buffer_.size());
      position_ = 0;
      finished_ = size_ == 0;
      continue;
    }
    // The CR already ended its line, so an LF next is skipped, even when a refill separates the
    // two.
    if (after_cr_) {
      after_cr_ = false;
      if (buffer_[position_] == '\n') {
        ++position_;
        continue;
      }
    }
    const char* begin = buffer_.data() + position_;
    const char* end = buffer_.data() + size_;
    const char* stop = begin;
    while (stop != end && *stop != '\n' && *stop != '\r') ++stop;
    line.append(begin, stop);
    any = true;
    // Checked after each piece, so line never exceeds the limit by more than one buffer.
    if (line.size() > kMaxLineLength) {
      throw PrepareError(file_ + ", line " + std::to_string(number_ + 1) + ": longer than " +
                         std::to_string(kMaxLineLength >> 20) +
                         " MiB; a cycler's export has lines of at most a few hundred bytes");
    }
    position_ = static_cast<std::size_t>(stop - buffer_.data());
    if (stop == end) continue;
    after_cr_ = *stop == '\r';
    ++position_;
    ++number_;
    ended_ = true;
    return true;
  }
}

}  // namespace cellfit::prepare
