// Helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cellfit::testing {

// EXPECT-style comparison |actual - expected| <= tolerance that prints both values in full.
inline void ExpectClose(double expected, double actual, double tolerance,
                        std::string_view what = "") {
  const double error = std::fabs(actual - expected);
  EXPECT_TRUE(error <= tolerance) << what << (what.empty() ? "" : ": ") << "expected "
                                  << std::setprecision(17) << expected << ", actual " << actual
                                  << ", error " << error << " > tolerance " << tolerance;
}

// A fresh empty directory that is the working directory for the object's lifetime; the
// previous working directory is restored and the directory removed afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "cellfit-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("cannot create a scratch directory");
    path_ = made;
    std::filesystem::current_path(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

#ifdef CELLFIT_SOURCE_DIR
// The bundled working directory `name` under examples/.
inline std::filesystem::path ExampleDirectory(std::string_view name = "flowcell") {
  return std::filesystem::path(CELLFIT_SOURCE_DIR) / "examples" / name;
}

// Copies every file of the bundled example `name` into the directory `to` (made when missing).
inline void CopyExample(const std::filesystem::path& to, std::string_view name = "flowcell") {
  std::filesystem::copy(ExampleDirectory(name), to, std::filesystem::copy_options::recursive);
}

// Copies what the experiments of a joint run share, the bundled example's bounds, guess and
// tolerances, into the existing directory `to`.
inline void CopySharedInputs(const std::filesystem::path& to) {
  for (const char* name : {"bounds.txt", "guess.txt", "daeinput.txt"}) {
    std::filesystem::copy(ExampleDirectory() / name, to / name);
  }
}
#endif

// Writes `content` to `file` byte for byte.
inline void WriteFile(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary);
  out << content;
}

// The whole content of `file`, or an empty string when it does not exist.
inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a program run by RunProgram printed and how it ended.
struct ProgramResult {
  int status = -1;     // exit status, or 128 + the signal that ended it
  std::string output;  // standard output, and standard error unless it was discarded
};

struct RunOptions {
  std::string environment;          // "NAME=value ..." set for the program, or empty
  bool keep_standard_error = true;  // false discards it: `output` is standard output alone
};

// `text` split at blanks, for command lines written as one string.
inline std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Runs `program` (a path) with `arguments`, each passed as one word whatever it holds, in the
// current directory and collects its output.
inline ProgramResult RunProgram(const std::string& program,
                                const std::vector<std::string>& arguments = {},
                                const RunOptions& options = {}) {
  const auto quoted = [](const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string command = options.environment.empty() ? "" : options.environment + " ";
  command += quoted(program);
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  command += options.keep_standard_error ? " 2>&1" : " 2>/dev/null";
  ProgramResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return result;
}

}  // namespace cellfit::testing
