// The built cellfit in hostile surroundings: a second run in the same directory, files planted
// under the transfer files' names, signals in the middle of a run, a full disk while the
// result is written, and inputs that are no regular files. The bundled example is the data
// throughout; where a run completes, its result must be the one of an undisturbed run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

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

// The kernel drops the lock of a killed run; the next run starts, clears the transfer files
// the killed one left and gives the result of a run alone.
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
    EXPECT_EQ(ReadFile(kResult), kPrevious);
  }
}

// Links planted under the transfer files' names are replaced, never written through: their
// targets keep their content, and the run gives the result of a run alone.
TEST(RunEnvironment, PlantedLinksAreNotFollowed) {
  ScratchDirectory dir;
  CopyExample(dir.path());
  WriteFile("precious.txt", "keep me\n");
  fs::create_symlink("precious.txt", "ICsCV.txt");
  fs::create_symlink(dir.path() / "precious.txt", "ICs11.txt");
  const auto run = RunProgram(CELLFIT_PROGRAM);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadFile("precious.txt"), "keep me\n");
  EXPECT_EQ(ReadFile(kResult), ReadFile(kGolden / "example-estimated-parameters.csv"));
  EXPECT_FALSE(TransferFileExists());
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
