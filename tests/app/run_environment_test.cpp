// The built cellfit in hostile surroundings: a second run in the same directory, files planted
// under the transfer files' names, signals in the middle of a run, a full disk while the
// result is written, and inputs that are no regular files. The bundled example is the data
// throughout; where a run completes, its result must be the one of an undisturbed run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::ChildOptions;
using cellfit::testing::ChildProcess;
using cellfit::testing::CopyExample;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

const fs::path kGolden = fs::path(CELLFIT_SOURCE_DIR) / "tests" / "app" / "golden";
constexpr const char* kResult = "Estimated parameters.csv";
constexpr const char* kPrevious = "previous result\r\n";

bool TransferFileExists() {
  std::error_code ignored;
  return fs::exists(fs::symlink_status("ICsCV.txt", ignored)) ||
         fs::exists(fs::symlink_status("ICs11.txt", ignored));
}

// Name, size and modification time of every entry: what "touching nothing" leaves unchanged.
std::map<std::string, std::string> Listing(const fs::path& directory) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    entries[entry.path().filename().string()] =
        std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
        std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_mode);
  }
  return entries;
}

// A second run while one works in the directory refuses at once and touches nothing; the
// first run's result is that of a run alone.
TEST(RunEnvironment, SecondRunInTheSameDirectoryRefuses) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  ChildProcess first(CELLFIT_PROGRAM);
  ASSERT_TRUE(first.wait_until(TransferFileExists)) << first.output();
  // Stopped, the first run changes nothing while the second one looks.
  first.signal(SIGSTOP);
  const auto before = Listing(dir.path());
  const auto second = RunProgram(CELLFIT_PROGRAM);
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("Another cellfit run is working in this directory"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(Listing(dir.path()), before);
  first.signal(SIGCONT);

  EXPECT_EQ(first.wait(), 0) << first.output();
  EXPECT_EQ(first.output(), ReadFile(kGolden / "example-console.txt"));
  EXPECT_EQ(ReadFile(kResult), ReadFile(kGolden / "example-estimated-parameters.csv"));
}

// Size, modification time and mode of each of `names` (or "missing"): what "touching nothing"
// leaves unchanged, also in a directory that cannot be listed.
std::map<std::string, std::string> Status(const std::vector<std::string>& names) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : names) {
    struct stat status {};
    entries[name] =
        ::lstat(name.c_str(), &status) != 0
            ? "missing"
            : std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                  std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_mode);
  }
  return entries;
}

// In a directory that its user can write but not read (mode 0333), the lock still holds: a
// second run refuses and touches nothing, and the first run's output and files are those of a
// run alone, with no lock file left. Run as root, the runs drop to the user nobody, for whom
// the mode counts.
TEST(RunEnvironment, ADirectoryThatCannotBeReadIsLockedToo) {
  constexpr int kNobody = 65534;
  const int user = ::geteuid() == 0 ? kNobody : -1;
  ScratchDirectory dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path work = dir.path() / "work";
  CopyExample(work);
  if (user >= 0) {
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
      ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chown(work.c_str(), kNobody, kNobody), 0);
  }
  fs::permissions(work, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                            fs::perms::group_exec | fs::perms::others_write |
                            fs::perms::others_exec);
  fs::current_path(work);
  const std::vector<std::string> names = {"Voltage data.txt", "bounds.txt", "guess.txt",
                                          "daeinput.txt",     "ICsCV.txt",  "ICs11.txt",
                                          ".cellfit.lock",    kResult};

  ChildProcess first(CELLFIT_PROGRAM, ChildOptions{.user = user});
  ASSERT_TRUE(first.wait_until(TransferFileExists)) << first.output();
  first.signal(SIGSTOP);
  const auto before = Status(names);
  EXPECT_NE(before.at(".cellfit.lock"), "missing");
  ChildProcess second(CELLFIT_PROGRAM, ChildOptions{.user = user});
  EXPECT_EQ(second.wait(), 1) << second.output();
  EXPECT_NE(second.output().find("Another cellfit run is working in this directory"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(Status(names), before);
  first.signal(SIGCONT);

  EXPECT_EQ(first.wait(), 0) << first.output();
  EXPECT_EQ(first.output(), ReadFile(kGolden / "example-console.txt"));
  EXPECT_EQ(ReadFile(kResult), ReadFile(kGolden / "example-estimated-parameters.csv"));
  EXPECT_FALSE(TransferFileExists());
  EXPECT_FALSE(fs::exists(fs::symlink_status(".cellfit.lock")));
  fs::permissions(work, fs::perms::owner_all);
}

// Where no lock can be had (something that is no regular file under the lock file's name),
// the run refuses with the reason and touches nothing.
TEST(RunEnvironment, ARunThatCannotLockRefuses) {
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"a directory", "is a directory"}, {"a FIFO", "it is not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    CopyExample(dir.path());
    WriteFile(kResult, kPrevious);
    if (std::string(c.name) == "a directory") {
      fs::create_directory(".cellfit.lock");
    } else {
      ASSERT_EQ(::mkfifo(".cellfit.lock", 0600), 0);
    }
    const auto before = Listing(dir.path());
    const auto run = RunProgram(CELLFIT_PROGRAM);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output,
              std::string(" cannot lock the working directory: opening .cellfit.lock: ") +
                  c.reason + "; the run ends without reading or writing any file\r\n");
    EXPECT_EQ(Listing(dir.path()), before);
  }
}

// The kernel drops the lock of a killed run; the next run starts, takes over the lock file and
// clears the transfer files the killed one left, gives the result of a run alone and leaves
// no lock file.
TEST(RunEnvironment, KilledRunLeavesNoLockBehind) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  {
    ChildProcess killed(CELLFIT_PROGRAM);
    ASSERT_TRUE(killed.wait_until(TransferFileExists)) << killed.output();
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  }
  const auto next = RunProgram(CELLFIT_PROGRAM);
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_EQ(ReadFile(kResult), ReadFile(kGolden / "example-estimated-parameters.csv"));
  EXPECT_FALSE(TransferFileExists());
  EXPECT_FALSE(fs::exists(fs::symlink_status(".cellfit.lock")));
}

// SIGINT, SIGTERM or SIGHUP in the middle of a run: no transfer or temporary file stays, the
// result file is as it was, and the run ends as the signal ends a process.
TEST(RunEnvironment, TerminationSignalsRemoveTheTransferFiles) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    ScratchDirectory dir;
    CopyExample(dir.path());
    WriteFile(kResult, kPrevious);
    ChildProcess run(CELLFIT_PROGRAM);
    ASSERT_TRUE(run.wait_until(TransferFileExists)) << run.output();
    run.signal(signal_number);
    EXPECT_EQ(run.wait(), 128 + signal_number) << run.output();
    EXPECT_FALSE(TransferFileExists());
    EXPECT_FALSE(fs::exists(std::string(kResult) + ".tmp"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(".cellfit.lock")));
    EXPECT_EQ(ReadFile(kResult), kPrevious);
  }
}

// A run started with SIGHUP ignored (under nohup) goes on through a hangup to the result of a
// run alone.
TEST(RunEnvironment, AnIgnoredHangupStaysIgnored) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  ChildProcess run(CELLFIT_PROGRAM, ChildOptions{.ignore_hangup = true});
  ASSERT_TRUE(run.wait_until(TransferFileExists)) << run.output();
  run.signal(SIGHUP);
  EXPECT_EQ(run.wait(), 0) << run.output();
  EXPECT_EQ(run.output(), ReadFile(kGolden / "example-console.txt"));
  EXPECT_EQ(ReadFile(kResult), ReadFile(kGolden / "example-estimated-parameters.csv"));
}

// Links planted under the transfer files' names are replaced, never written through: their
// targets keep their content, and the run gives the result of a run alone.
TEST(RunEnvironment, PlantedLinksAreNotFollowed) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  WriteFile("precious.txt", "keep me\n");
  fs::create_symlink("precious.txt", "ICsCV.txt");
  fs::create_symlink(dir.path() / "precious.txt", "ICs11.txt");
  fs::create_symlink("precious.txt", ".cellfit.lock");
  const auto run = RunProgram(CELLFIT_PROGRAM);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadFile("precious.txt"), "keep me\n");
  EXPECT_EQ(ReadFile(kResult), ReadFile(kGolden / "example-estimated-parameters.csv"));
  EXPECT_FALSE(TransferFileExists());
  EXPECT_FALSE(fs::exists(fs::symlink_status(".cellfit.lock")));
}

// A directory under a transfer file's name stops the run with the name and the reason, and is
// left where it is.
TEST(RunEnvironment, DirectoryUnderATransferNameIsLeftAlone) {
  for (const char* name : {"ICsCV.txt", "ICs11.txt"}) {
    SCOPED_TRACE(name);
    ScratchDirectory dir;
    CopyExample(dir.path());
    WriteFile(kResult, kPrevious);
    fs::create_directory(name);
    const auto run = RunProgram(CELLFIT_PROGRAM);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(std::string(name) + ", unit"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("is a directory"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::is_directory(name));
    EXPECT_EQ(ReadFile(kResult), kPrevious);
  }
}

// A disk that fills while the result is written (a file-size limit below the result's size
// and above the transfer files'): the reason is reported, the old result stays whole, the
// temporary file is gone, and the exit status is 1.
TEST(RunEnvironment, FullDiskKeepsThePreviousResult) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  WriteFile(kResult, kPrevious);
  const auto result_size =
      static_cast<long>(fs::file_size(kGolden / "example-estimated-parameters.csv"));
  ASSERT_GT(result_size, 256);  // the transfer files, about 170 bytes, fit below the limit
  ChildProcess run(CELLFIT_PROGRAM, ChildOptions{.file_size_limit = 256});
  EXPECT_EQ(run.wait(), 1) << run.output();
  // The report is on the console already; the last line says that the file could not follow.
  const std::string output = run.output();
  const std::size_t last_line = output.rfind("\r\n", output.size() - 3);
  EXPECT_EQ(output.find(" cannot write file Estimated parameters.csv: writing", last_line),
            last_line + 2)
      << output;
  EXPECT_EQ(ReadFile(kResult), kPrevious);
  EXPECT_FALSE(fs::exists(std::string(kResult) + ".tmp"));
}

// Runs cellfit with standard output as `arrange_output` leaves descriptor 1 in the child and
// standard error captured; returns the exit status (128 + signal) and standard error.
std::pair<int, std::string> RunWithStandardOutput(void (*arrange_output)()) {
  int errors[2];
  if (::pipe(errors) != 0) return {-1, ""};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(errors[0]);
    ::dup2(errors[1], 2);
    ::close(errors[1]);
    arrange_output();
    ::execl(CELLFIT_PROGRAM, CELLFIT_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(errors[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got = 0; (got = ::read(errors[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(errors[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), text};
}

// A console that takes nothing (standard output closed, a full device, a pipe nobody reads):
// the run still writes its result as usual, then ends with status 1 and one line on standard
// error that gives the reason.
TEST(RunEnvironment, ALostConsoleEndsWithStatusOne) {
  const struct {
    const char* name;
    void (*arrange_output)();
    const char* reason;
  } cases[] = {
      {"closed", [] { ::close(1); }, "bad file descriptor"},
      {"full",
       [] {
         const int full = ::open("/dev/full", O_WRONLY);
         ::dup2(full, 1);
         ::close(full);
       },
       "no space left on device"},
      {"nobody reads",
       [] {
         int ends[2];
         if (::pipe(ends) != 0) ::_exit(126);
         ::dup2(ends[1], 1);
         ::close(ends[1]);
         ::close(ends[0]);
       },
       "broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    CopyExample(dir.path());
    const auto [status, errors] = RunWithStandardOutput(c.arrange_output);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors, std::string("cellfit: the console output was lost (standard output: ") +
                          c.reason + "); the run ended with status 0\n");
    EXPECT_EQ(ReadFile(kResult), ReadFile(kGolden / "example-estimated-parameters.csv"));
    EXPECT_FALSE(TransferFileExists());
    EXPECT_FALSE(fs::exists(fs::symlink_status(".cellfit.lock")));
  }
}

// Inputs that never end or never open: refused at once with the reason.
TEST(RunEnvironment, InputsThatAreNoRegularFilesAreRefusedAtOnce) {
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"guess.txt", "is a FIFO"},
      {"Voltage data.txt", "is a device"},
      {"daeinput.txt", "is a FIFO"},
      {"Experimental conditions.txt", "is a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDirectory dir;
    CopyExample(dir.path());
    fs::remove(c.file);
    if (std::string(c.reason) == "is a FIFO") {
      ASSERT_EQ(::mkfifo(c.file, 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", c.file);
    }
    ChildProcess run(CELLFIT_PROGRAM);
    EXPECT_EQ(run.wait(30.0), 1) << run.output();  // -1: still running after 30 s
    EXPECT_NE(run.output().find(std::string("cannot open file ") + c.file), std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find(c.reason), std::string::npos) << run.output();
    EXPECT_FALSE(fs::exists(kResult));
  }
}

// Files exported by a spreadsheet start with a UTF-8 byte-order mark: skipped, the run is the
// same as without it.
TEST(RunEnvironment, ByteOrderMarksAreSkipped) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    WriteFile(entry.path(), "\xEF\xBB\xBF" + ReadFile(entry.path()));
  }
  const auto run = RunProgram(CELLFIT_PROGRAM);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, ReadFile(kGolden / "example-console.txt"));
  EXPECT_EQ(ReadFile(kResult), ReadFile(kGolden / "example-estimated-parameters.csv"));
}

}  // namespace
