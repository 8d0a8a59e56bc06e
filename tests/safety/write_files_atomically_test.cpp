// A set of result files replaced all together or not at all: failures before the first rename
// (a directory in the way, a full disk, a failing flush) leave every file as it was, and a
// termination signal between the renames waits until the whole set is in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "cellfit/safety.hpp"
#include "test_support.hpp"

namespace cellfit::safety {
namespace {

namespace fs = std::filesystem;
using cellfit::testing::ReadFile;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

constexpr const char* kFirst = "result.csv";
constexpr const char* kSecond = "report.json";

// The n-th call (from 1) of the flush fails with EIO; the others flush.
int failing_sync_call = 0;
int sync_calls = 0;
int SyncFailingOnce(int descriptor) {
  if (++sync_calls == failing_sync_call) {
    errno = EIO;
    return -1;
  }
  return ::fsync(descriptor);
}

int RealRename(const char* from, const char* to, unsigned int flags) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

// Restores the real calls when a test ends.
struct RealCalls {
  ~RealCalls() {
    detail::file_sync = ::fsync;
    detail::file_rename = RealRename;
  }
};

// Runs `body` in a child process and returns its exit status, or 128 + the signal that ended
// it.
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

TEST(WriteFilesAtomically, ReplacesEveryFileOfTheSet) {
  ScratchDirectory dir;
  WriteFile("target.txt", "target\n");
  fs::create_symlink("target.txt", kFirst);
  WriteFile(std::string(kSecond) + ".tmp", "left by a killed run");
  write_files_atomically({{kFirst, "new csv\r\n"}, {kSecond, "{}\n"}});
  EXPECT_FALSE(fs::is_symlink(kFirst));
  EXPECT_EQ(ReadFile(kFirst), "new csv\r\n");
  EXPECT_EQ(ReadFile(kSecond), "{}\n");
  EXPECT_EQ(ReadFile("target.txt"), "target\n");
  EXPECT_FALSE(fs::exists(std::string(kFirst) + ".tmp"));
  EXPECT_FALSE(fs::exists(std::string(kSecond) + ".tmp"));
}

// Whatever fails on the way to the second file, the first one is not replaced either, no
// temporary file stays, and the message names the file, the reason and that both were kept.
TEST(WriteFilesAtomically, AFailureOnTheSecondFileLeavesBothAsTheyWere) {
  const struct {
    const char* name;
    std::function<void()> arrange;  // run in the scratch directory before the write
    long file_size_limit;           // RLIMIT_FSIZE during the write when positive
    const char* message;            // the start of the message
  } cases[] = {
      {"a directory under the second name", [] { fs::create_directory(kSecond); }, 0,
       "cannot write file report.json: renaming report.json.tmp over it: is a directory"},
      {"a full disk", [] {}, 64, "cannot write file report.json: writing report.json.tmp: file"},
      {"a failing flush of the second file",
       [] {
         failing_sync_call = 2;
         detail::file_sync = SyncFailingOnce;
       },
       0, "cannot write file report.json: writing report.json.tmp: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    const RealCalls restore;
    sync_calls = 0;
    WriteFile(kFirst, "old csv\n");
    c.arrange();
    if (!fs::is_directory(kSecond)) WriteFile(kSecond, "old report\n");
    // What the set holds: the contents, or "dir" for a directory.
    const auto contents = [] {
      return ReadFile(kFirst) + "|" + (fs::is_directory(kSecond) ? "dir" : ReadFile(kSecond));
    };
    const std::string before = contents();

    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    const auto previous_sigxfsz = ::signal(SIGXFSZ, SIG_IGN);
    if (c.file_size_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(c.file_size_limit), previous.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::string message;
    try {
      write_files_atomically({{kFirst, "new csv\r\n"}, {kSecond, std::string(1000, 'x')}});
    } catch (const RunError& error) {
      message = error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previous_sigxfsz);

    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_TRUE(message.ends_with("; result.csv and report.json were left as they were"))
        << message;
    EXPECT_EQ(contents(), before);
    if (fs::is_directory(kSecond)) {
      EXPECT_TRUE(fs::is_empty(kSecond));
    }
    EXPECT_FALSE(fs::exists(std::string(kFirst) + ".tmp"));
    EXPECT_FALSE(fs::exists(std::string(kSecond) + ".tmp"));
  }
}

// The second file cannot be put in place (an input/output error in the rename): the first,
// already in place, is taken back, whether it replaced a file or was new.
int rename_calls = 0;
int RenameFailingSecond(const char* from, const char* to, unsigned int flags) {
  if (++rename_calls == 2) {
    errno = EIO;
    return -1;
  }
  return RealRename(from, to, flags);
}

TEST(WriteFilesAtomically, AFailedSecondRenameTakesTheFirstBack) {
  for (const bool first_existed : {true, false}) {
    SCOPED_TRACE(first_existed);
    ScratchDirectory dir;
    const RealCalls restore;
    if (first_existed) WriteFile(kFirst, "old csv\n");
    WriteFile(kSecond, "old report\n");
    rename_calls = 0;
    detail::file_rename = RenameFailingSecond;
    try {
      write_files_atomically({{kFirst, "new csv\r\n"}, {kSecond, "{}\n"}});
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_STREQ(error.what(),
                   "cannot write file report.json: renaming report.json.tmp over it: "
                   "input/output error; result.csv and report.json were left as they were");
    }
    EXPECT_EQ(fs::exists(kFirst), first_existed);
    if (first_existed) {
      EXPECT_EQ(ReadFile(kFirst), "old csv\n");
    }
    EXPECT_EQ(ReadFile(kSecond), "old report\n");
    EXPECT_FALSE(fs::exists(std::string(kFirst) + ".tmp"));
    EXPECT_FALSE(fs::exists(std::string(kSecond) + ".tmp"));
  }
}

// The flush of the directory after the renames fails: the files are new, and the message
// does not say otherwise.
TEST(WriteFilesAtomically, AFailedDirectoryFlushSaysTheFilesAreNew) {
  ScratchDirectory dir;
  const RealCalls restore;
  sync_calls = 0;
  failing_sync_call = 3;  // after the flushes of the two temporary files
  detail::file_sync = SyncFailingOnce;
  try {
    write_files_atomically({{kFirst, "new csv\r\n"}, {kSecond, "{}\n"}});
    ADD_FAILURE() << "no error";
  } catch (const RunError& error) {
    EXPECT_STREQ(error.what(),
                 "cannot write file result.csv: flushing the directory .: input/output error; "
                 "result.csv and report.json were replaced but may not survive a system crash");
  }
  EXPECT_EQ(ReadFile(kFirst), "new csv\r\n");
  EXPECT_EQ(ReadFile(kSecond), "{}\n");
}

// A termination signal that arrives between the two renames (raised by the first one) is held
// back until both files are in place; a signal before the renames (raised by the last flush of
// a temporary file) ends the run with both files as they were. Either way no temporary file
// stays, and the process ends by the signal.
int RenameThenSignal(const char* from, const char* to, unsigned int flags) {
  const int status = RealRename(from, to, flags);
  ::raise(SIGTERM);
  return status;
}
int SyncThenSignal(int descriptor) {
  const int status = ::fsync(descriptor);
  if (++sync_calls == 2) ::raise(SIGHUP);
  return status;
}

TEST(WriteFilesAtomically, ASignalCannotSplitTheSet) {
  const struct {
    const char* name;
    void (*arrange)();
    int signal_number;
    const char* first;
    const char* second;
  } cases[] = {
      {"between the renames", [] { detail::file_rename = RenameThenSignal; }, SIGTERM,
       "new csv\r\n", "{}\n"},
      {"before the renames",
       [] {
         sync_calls = 0;
         detail::file_sync = SyncThenSignal;
       },
       SIGHUP, "old csv\n", "old report\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    WriteFile(kFirst, "old csv\n");
    WriteFile(kSecond, "old report\n");
    const int status = InChild([&] {
      const TerminationCleanup cleanup;
      c.arrange();
      write_files_atomically({{kFirst, "new csv\r\n"}, {kSecond, "{}\n"}});
      return 0;  // the signal did not end the process
    });
    EXPECT_EQ(status, 128 + c.signal_number);
    EXPECT_EQ(ReadFile(kFirst), c.first);
    EXPECT_EQ(ReadFile(kSecond), c.second);
    EXPECT_FALSE(fs::exists(std::string(kFirst) + ".tmp"));
    EXPECT_FALSE(fs::exists(std::string(kSecond) + ".tmp"));
  }
}

// The result replaces the old file whole or not at all.
TEST(WriteFileAtomically, ReplacesTheFileOrLeavesItAsItWas) {
  namespace fs = std::filesystem;
  ScratchDirectory dir;
  {
    SCOPED_TRACE("a link is replaced, its target kept; a stale temporary file is cleared");
    WriteFile("target.txt", "target\n");
    fs::create_symlink("target.txt", "result.csv");
    WriteFile("result.csv.tmp", "left by a killed run");
    write_file_atomically("result.csv", "new\r\n");
    EXPECT_FALSE(fs::is_symlink("result.csv"));
    EXPECT_EQ(ReadFile("result.csv"), "new\r\n");
    EXPECT_EQ(ReadFile("target.txt"), "target\n");
    EXPECT_FALSE(fs::exists("result.csv.tmp"));
  }
  {
    SCOPED_TRACE("a directory in the way: the reason, and nothing changed");
    fs::create_directory("busy.csv");
    WriteFile("busy.csv/inside.txt", "x");
    try {
      write_file_atomically("busy.csv", "new\r\n");
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("cannot write file busy.csv: renaming", 0), 0u)
          << error.what();
    }
    EXPECT_EQ(ReadFile("busy.csv/inside.txt"), "x");
    EXPECT_FALSE(fs::exists("busy.csv.tmp"));
  }
}

}  // namespace
}  // namespace cellfit::safety
