// A set of result files replaced all together or not at all: failures before the first rename
// (a directory in the way, a full disk, a failing flush) leave every file as it was, and a
// termination signal between the renames waits until the whole set is in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
    detail::file_remove = ::unlink;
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

// A file system without RENAME_EXCHANGE (renameat2 gives EINVAL), whose plain renames fail
// with EIO at the calls (counted from 1) in failing_renames.
std::vector<int> failing_renames;
int plain_renames = 0;
int RenameWithoutExchange(const char* from, const char* to, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  ++plain_renames;
  if (std::find(failing_renames.begin(), failing_renames.end(), plain_renames) !=
      failing_renames.end()) {
    errno = EIO;
    return -1;
  }
  return RealRename(from, to, flags);
}

// The names in the current directory, sorted: no temporary file or old content may stay.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Without exchange, a set of an existing file, a new one and another existing one takes five
// renames: result.csv aside and in, new.txt in, report.json aside and in. Whichever fails,
// the set is the old one, whole, with nothing left beside it.
TEST(WriteFilesAtomically, WithoutExchangeAFailingRenameAtAnyStepLeavesTheOldSet) {
  const struct {
    int failing;
    const char* message;
  } cases[] = {
      {1, "cannot write file result.csv: renaming it to result.csv.old.tmp"},
      {2, "cannot write file result.csv: renaming result.csv.tmp over it"},
      {3, "cannot write file new.txt: renaming new.txt.tmp over it"},
      {4, "cannot write file report.json: renaming it to report.json.old.tmp"},
      {5, "cannot write file report.json: renaming report.json.tmp over it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    ScratchDirectory dir;
    const RealCalls restore;
    WriteFile(kFirst, "old csv\n");
    WriteFile(kSecond, "old report\n");
    failing_renames = {c.failing};
    plain_renames = 0;
    detail::file_rename = RenameWithoutExchange;
    try {
      write_files_atomically({{kFirst, "new csv\r\n"}, {"new.txt", "new\n"}, {kSecond, "{}\n"}});
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string(c.message) +
                    ": input/output error; result.csv, new.txt and report.json were left as "
                    "they were");
    }
    EXPECT_EQ(ReadFile(kFirst), "old csv\n");
    EXPECT_EQ(ReadFile(kSecond), "old report\n");
    EXPECT_EQ(Names(), (std::vector<std::string>{kSecond, kFirst}));
  }
  {
    SCOPED_TRACE("no failure");
    ScratchDirectory dir;
    const RealCalls restore;
    WriteFile(kFirst, "old csv\n");
    WriteFile(kSecond, "old report\n");
    failing_renames = {};
    plain_renames = 0;
    detail::file_rename = RenameWithoutExchange;
    EXPECT_TRUE(
        write_files_atomically({{kFirst, "new csv\r\n"}, {"new.txt", "new\n"}, {kSecond, "{}\n"}})
            .empty());
    EXPECT_EQ(plain_renames, 5);
    EXPECT_EQ(ReadFile(kFirst), "new csv\r\n");
    EXPECT_EQ(ReadFile("new.txt"), "new\n");
    EXPECT_EQ(ReadFile(kSecond), "{}\n");
    EXPECT_EQ(Names(), (std::vector<std::string>{"new.txt", kSecond, kFirst}));
  }
}

// When taking back fails too, the message says which file is new or missing and where its old
// content is kept, and the files are as it says.
TEST(WriteFilesAtomically, WithoutExchangeAFailedTakingBackSaysWhereTheOldContentIs) {
  const struct {
    // Renames 1 to 4 put result.csv and report.json in (each aside, then in); after a failing
    // fourth, the fifth puts the old report.json back and the sixth the old result.csv.
    std::vector<int> failing;
    const char* message;
    const char* first;   // result.csv afterwards
    const char* second;  // report.json afterwards, or "missing"
    std::vector<std::string> names;
  } cases[] = {
      {{4, 5},
       "cannot write file report.json: renaming report.json.tmp over it: input/output error; "
       "report.json is missing (the old one is kept as report.json.old.tmp), result.csv was "
       "left as it was",
       "old csv\n",
       "missing",
       {"report.json.old.tmp", kFirst}},
      {{4, 6},
       "cannot write file report.json: renaming report.json.tmp over it: input/output error; "
       "result.csv is new (the old one is kept as result.csv.old.tmp), report.json was left as "
       "it was",
       "new csv\r\n",
       "old report\n",
       {kSecond, kFirst, "result.csv.old.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScratchDirectory dir;
    const RealCalls restore;
    WriteFile(kFirst, "old csv\n");
    WriteFile(kSecond, "old report\n");
    failing_renames = c.failing;
    plain_renames = 0;
    detail::file_rename = RenameWithoutExchange;
    try {
      write_files_atomically({{kFirst, "new csv\r\n"}, {kSecond, "{}\n"}});
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(ReadFile(kFirst), c.first);
    EXPECT_EQ(fs::exists(kSecond) ? ReadFile(kSecond) : "missing", c.second);
    EXPECT_EQ(Names(), c.names);
  }
}

// After the set is in place, neither a directory that cannot be flushed nor an old content
// that cannot be removed undoes it: the files are new, the write succeeds, and a warning says
// what happened, with or without exchange.
int RemoveDenied(const char*) {
  errno = EACCES;
  return -1;
}

TEST(WriteFilesAtomically, AfterTheSetIsInPlaceAFailureIsAWarning) {
  const struct {
    const char* name;
    bool exchange;
    bool flush_fails;
    std::vector<std::string> warnings;
    std::vector<std::string> names;
  } cases[] = {
      {"a failed directory flush",
       true,
       true,
       {"the directory . could not be flushed to the disk (input/output error): result.csv and "
        "report.json are new but may not survive a system crash"},
       {kSecond, kFirst}},
      {"a failed directory flush without exchange",
       false,
       true,
       {"the directory . could not be flushed to the disk (input/output error): result.csv and "
        "report.json are new but may not survive a system crash"},
       {kSecond, kFirst}},
      {"old contents that cannot be removed",
       true,
       false,
       {"result.csv.tmp could not be removed (permission denied): it holds the old content of "
        "result.csv",
        "report.json.tmp could not be removed (permission denied): it holds the old content of "
        "report.json"},
       {kSecond, "report.json.tmp", kFirst, "result.csv.tmp"}},
      {"old contents that cannot be removed, without exchange",
       false,
       false,
       {"result.csv.old.tmp could not be removed (permission denied): it holds the old content "
        "of result.csv",
        "report.json.old.tmp could not be removed (permission denied): it holds the old content "
        "of report.json"},
       {kSecond, "report.json.old.tmp", kFirst, "result.csv.old.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    const RealCalls restore;
    WriteFile(kFirst, "old csv\n");
    WriteFile(kSecond, "old report\n");
    if (!c.exchange) {
      failing_renames = {};
      detail::file_rename = RenameWithoutExchange;
    }
    if (c.flush_fails) {
      sync_calls = 0;
      failing_sync_call = 3;  // after the flushes of the two temporary files
      detail::file_sync = SyncFailingOnce;
    } else {
      detail::file_remove = RemoveDenied;
    }
    EXPECT_EQ(write_files_atomically({{kFirst, "new csv\r\n"}, {kSecond, "{}\n"}}), c.warnings);
    EXPECT_EQ(ReadFile(kFirst), "new csv\r\n");
    EXPECT_EQ(ReadFile(kSecond), "{}\n");
    EXPECT_EQ(Names(), c.names);
    if (!c.flush_fails) {
      EXPECT_EQ(ReadFile(c.names[1]), "old report\n");
    }
  }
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
int RenameWithoutExchangeThenSignal(const char* from, const char* to, unsigned int flags) {
  const int status = RenameWithoutExchange(from, to, flags);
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
      {"between the renames, without exchange",
       [] {
         failing_renames = {};
         detail::file_rename = RenameWithoutExchangeThenSignal;
       },
       SIGTERM, "new csv\r\n", "{}\n"},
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
    EXPECT_EQ(Names(), (std::vector<std::string>{kSecond, kFirst}));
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
