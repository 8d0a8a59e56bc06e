// A program started in the background, for tests that act on a run while it works (signals,
// a second run beside it) or that change its limits (a file-size limit standing in for a full
// disk). Its standard output and error go through a pipe (a file-size limit does not apply to
// it), drained while the test waits.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cellfit::testing {

struct ChildOptions {
  // RLIMIT_FSIZE of the child when positive: a write beyond it fails with EFBIG (SIGXFSZ is
  // ignored in the child), as on a full disk.
  long file_size_limit = 0;
  std::vector<std::string> arguments = {};  // the program's arguments
  // The user and group the child runs as unless negative (a root test standing in for another
  // user: the child drops its privileges before the program starts).
  int user = -1;
  bool ignore_hangup = false;  // starts the child with SIGHUP ignored, as nohup does
};

class ChildProcess {
 public:
  // Starts `program` with options.arguments in the current directory.
  explicit ChildProcess(const std::string& program, ChildOptions options = {}) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("cannot create the output pipe");
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      ::dup2(ends[1], 1);
      ::dup2(ends[1], 2);
      ::close(ends[1]);
      if (options.file_size_limit > 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                           static_cast<rlim_t>(options.file_size_limit)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (options.ignore_hangup) ::signal(SIGHUP, SIG_IGN);
      if (options.user >= 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.user)) != 0 ||
            ::setuid(static_cast<uid_t>(options.user)) != 0) {
          ::_exit(126);
        }
      }
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& argument : options.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(ends[1]);
    output_descriptor_ = ends[0];
    ::fcntl(output_descriptor_, F_SETFL, O_NONBLOCK);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_descriptor_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int number) const { ::kill(pid_, number); }

  // Waits up to `seconds` for `condition`, polling; false when it never held or the child
  // ended first.
  bool wait_until(const std::function<bool()>& condition, double seconds = 60.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      drain();
      if (condition()) return true;
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        record(raw);
        drain();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  // Waits up to `seconds` for the child to end and returns its exit status, 128 + the signal
  // that ended it, or -1 when it had to be killed because it ran out of time.
  int wait(double seconds = 60.0) {
    if (!ended_) {
      wait_until([] { return false; }, seconds);
      if (!ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
        status_ = -1;
      }
    }
    return status_;
  }

  // What the child printed; complete once it has ended.
  std::string output() {
    drain();
    return output_;
  }

 private:
  void drain() {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(output_descriptor_, buffer, sizeof buffer)) > 0) {
      output_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  void record(int raw) {
    ended_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

  int output_descriptor_ = -1;
  std::string output_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace cellfit::testing
