/*
 * Runs gnuplot as a child process in a temporary directory and hands the image back as bytes. draw
 * writes the data files and then the script there, starts gnuplot, waits for it, and reads the
 * image before the directory is removed on leaving the block. Failures come back as false with a
 * reason, including exceptions derived from std::exception.
 */
#include "figures.hpp"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "input_files.hpp"

// POSIX leaves this declaration to the program; passing it on gives gnuplot the caller's
// environment.
extern char** environ;

namespace cellfit::report {
namespace {

// A directory of its own under the system's temporary directory, removed with the object.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    std::string name = (std::filesystem::temp_directory_path() / "cellfit-report.XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so `name` holds the real path only after the
    // call. If it fails, the constructor throws and the destructor does not run.
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::runtime_error("cannot make a directory for gnuplot under " +
                               std::filesystem::temp_directory_path().string());
    }
    path_ = name;
  }
  ~PrivateDirectory() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the directory while the other object still uses it.
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool write_whole(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a full disk shows in the stream's state before it is tested.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

bool draw(const std::string& script, const std::vector<std::pair<std::string, std::string>>& data,
          const std::string& image, std::string& image_bytes, std::string& why) {
  try {
    const PrivateDirectory directory;
    for (const auto& [name, content] : data) {
      if (!write_whole(directory.path() / name, content)) {
        why = "cannot write " + name + " for gnuplot in " + directory.path().string();
        return false;
      }
    }
    const std::string script_name = "figure.gp";
    if (!write_whole(directory.path() / script_name, script)) {
      why = "cannot write the script for gnuplot in " + directory.path().string();
      return false;
    }
    // No shell: gnuplot is found on PATH, runs in the private directory and gets the script's
    // name as its only argument.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The change of directory happens in the child alone; the calling process keeps its own, which
    // its other threads share.
    posix_spawn_file_actions_addchdir_np(&actions, directory.path().c_str());
    char program[] = "gnuplot";
    std::string argument = script_name;
    char* argv[] = {program, argument.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      why = "gnuplot is not installed (apt-get install gnuplot-nox)";
      return false;
    }
    int status = 0;
    // The exit status has meaning only after a normal exit, hence the order of the tests. A
    // gnuplot ended by a signal counts as failed.
    if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      why = "gnuplot did not finish cleanly";
      return false;
    }
    const std::optional<std::string> bytes =
        read_input_file(directory.path() / image, std::size_t{1} << 28);
    // An exit status of 0 does not prove that an image was drawn: a script may set no output or
    // name a different file.
    if (!bytes || bytes->empty()) {
      why = "gnuplot drew no " + image;
      return false;
    }
    // Assigned only on success, so the caller's bytes stay untouched when false is returned.
    image_bytes = *bytes;
    return true;
  } catch (const std::exception& error) {
    why = error.what();
    return false;
  }
}

}  // namespace cellfit::report
