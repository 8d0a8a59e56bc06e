#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>
#include <string>
#include <system_error>

#include "cellfit/safety.hpp"

namespace cellfit::safety {
namespace {

std::string reason(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Writes every byte to standard output with write(2), so that a failure keeps its errno.
// Buffered as the C library buffers standard output: by line on a terminal, in blocks
// otherwise. After the first failure the rest is dropped and the stream reports the error.
class StandardOutputBuffer : public std::streambuf {
 public:
  StandardOutputBuffer() : by_line_(::isatty(1) == 1) { setp(buffer_, buffer_ + sizeof buffer_); }

  int error() const { return error_; }
  void by_line() { by_line_ = true; }
  void fail(int error) {
    if (error_ == 0) error_ = error;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    if (by_line_ && traits_type::to_char_type(c) == '\n' && !drain()) return traits_type::eof();
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    bool newline = false;
    for (std::streamsize i = 0; i < count; ++i) {
      if (traits_type::eq_int_type(sputc(text[i]), traits_type::eof())) return i;
      newline = newline || text[i] == '\n';
    }
    // Lines handed over whole are written as they end (a single character put with sputc
    // reaches the buffer only); a failure is kept in error_ and reported by finish().
    if (by_line_ && newline) drain();
    return count;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  // Writes the buffer out; false once anything was lost.
  bool drain() {
    const char* next = pbase();
    while (error_ == 0 && next < pptr()) {
      const ssize_t count = ::write(1, next, static_cast<std::size_t>(pptr() - next));
      if (count >= 0) {
        next += count;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Standard output left non-blocking by whoever started the run: wait until it drains.
        pollfd ready{1, POLLOUT, 0};
        ::poll(&ready, 1, -1);
      } else if (errno != EINTR) {
        error_ = errno;
      }
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
  }

  char buffer_[4096];
  bool by_line_;
  int error_ = 0;
};

StandardOutputBuffer* active_buffer = nullptr;
std::streambuf* previous_buffer = nullptr;
struct sigaction previous_pipe_action;

}  // namespace

ConsoleWatch::ConsoleWatch() {
  // A closed standard descriptor would be taken by the next file the run opens, and the
  // console written into it: each is held by /dev/null, and a closed standard output is
  // remembered as output lost.
  int closed_output = 0;
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    if (descriptor == 1) closed_output = EBADF;
    const int null = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != descriptor) {
      ::dup2(null, descriptor);
      ::close(null);
    }
  }
  std::cout.flush();
  static StandardOutputBuffer buffer;
  active_buffer = &buffer;
  if (closed_output != 0) buffer.fail(closed_output);
  previous_buffer = std::cout.rdbuf(&buffer);
  // A reader that went away must not end the run before its result files are written: the
  // write fails with EPIPE instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous_pipe_action);
}

ConsoleWatch::~ConsoleWatch() {
  std::cout.flush();
  std::cout.rdbuf(previous_buffer);
  std::cout.clear();
  sigaction(SIGPIPE, &previous_pipe_action, nullptr);
  active_buffer = nullptr;
}

void console_by_line() {
  if (active_buffer != nullptr) active_buffer->by_line();
}

int ConsoleWatch::finish(int status) {
  std::cout.flush();
  const int error = active_buffer != nullptr ? active_buffer->error() : 0;
  if (error == 0) return status;
  const std::string line =
      "cellfit: the console output was lost (standard output: " + reason(error) +
      "); the run ended with status " + std::to_string(status) + "\n";
  // One attempt: there is nowhere else to report a standard error that fails too.
  [[maybe_unused]] const ssize_t ignored = ::write(2, line.data(), line.size());
  return 1;
}

}  // namespace cellfit::safety
