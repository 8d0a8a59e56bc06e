// cellfit-prepare's outputs: it shares the lock of a working directory with cellfit, so that a
// fit never reads a directory whose inputs are being rewritten and cellfit-prepare never
// writes into one where a fit works (either one refuses at once, says who holds the directory
// and changes nothing); and what stands under the names it writes (a planted link, a link to
// /dev/zero, a FIFO) is replaced, never followed or waited on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cellfit/safety.hpp"
#include "child_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::ChildOptions;
using cellfit::testing::ChildProcess;
using cellfit::testing::ReadFile;
using cellfit::testing::RunProgram;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

const fs::path kExport =
    fs::path(CELLFIT_SOURCE_DIR) / "examples" / "cycler-export" / "cycle-export.csv";

// Every file under `root` with its content: what "changes nothing" leaves as it was.
std::vector<std::pair<std::string, std::string>> Snapshot(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    files.emplace_back(entry.path().string(),
                       entry.is_regular_file() ? ReadFile(entry.path()) : "(directory)");
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Puts `directory` first on PATH for the object's lifetime.
class PathPrefix {
 public:
  explicit PathPrefix(const fs::path& directory) {
    const char* path = ::getenv("PATH");
    if (path != nullptr) old_ = path;
    ::setenv("PATH", (directory.string() + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
};

// A fit started while cellfit-prepare rewrites the directory refuses before it reads a file:
// cellfit-prepare is held inside the directory by a gnuplot of the test's that waits for a
// word, with the new inputs written and the picture still to come.
TEST(PrepareLock, AFitStartedWhilePrepareHoldsTheDirectoryRefuses) {
  ScratchDirectory dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  const fs::path started = dir.path() / "gnuplot-started";
  const fs::path go = dir.path() / "go";
  // At most 60 s, so that a failing test cannot leave it behind for long.
  WriteFile(bin / "gnuplot", "#!/bin/sh\n: > '" + started.string() + "'\ni=0\nwhile [ ! -e '" +
                                 go.string() + "' ] && [ $i -lt 6000 ]; do sleep 0.01; " +
                                 "i=$((i+1)); done\nexit 1\n");
  fs::permissions(bin / "gnuplot", fs::perms::owner_all);
  ASSERT_EQ(RunProgram(CELLFIT_PREPARE_PROGRAM, {kExport.string(), "--dir", "run"}).status, 0);

  const PathPrefix path(bin);
  ChildProcess prepare(CELLFIT_PREPARE_PROGRAM,
                       ChildOptions{.arguments = {kExport.string(), "--dir", "run", "--plot"}});
  ASSERT_TRUE(prepare.wait_until([&] { return fs::exists(started); })) << prepare.output();

  fs::current_path("run");
  const auto fit = RunProgram(CELLFIT_PROGRAM);
  EXPECT_EQ(fit.status, 1) << fit.output;
  EXPECT_NE(fit.output.find("cellfit-prepare is working in this directory; this one ends "
                            "without reading or writing any file"),
            std::string::npos)
      << fit.output;
  EXPECT_FALSE(fs::exists("Estimated parameters.csv"));
  EXPECT_FALSE(fs::exists("ICsCV.txt"));

  WriteFile(go, "");
  EXPECT_EQ(prepare.wait(), 0) << prepare.output();
  EXPECT_NE(prepare.output().find("No picture: gnuplot did not finish cleanly"), std::string::npos)
      << prepare.output();
  EXPECT_FALSE(fs::exists(fs::symlink_status(cellfit::safety::kLockFileName)));
}

// cellfit-prepare started while a fit holds the directory (the lock as cellfit takes it)
// writes nothing there, in either mode, and names the fit.
TEST(PrepareLock, PrepareRefusesADirectoryThatAFitHolds) {
  ScratchDirectory dir;
  ASSERT_EQ(RunProgram(CELLFIT_PREPARE_PROGRAM, {kExport.string(), "--dir", "run"}).status, 0);
  ASSERT_EQ(RunProgram(CELLFIT_PREPARE_PROGRAM, {kExport.string(), "--all-cycles", "all"}).status,
            0);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    fs::path held;
    fs::path root;
  } cases[] = {
      {"OneDirectory", {kExport.string(), "--dir", "run"}, "run", "run"},
      {"EveryCycle", {kExport.string(), "--all-cycles", "all"}, "all/cycle-001", "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot(c.root);
    std::vector<std::pair<std::string, std::string>> after;
    {
      const cellfit::safety::RunLock fit(c.held);
      after = Snapshot(c.root);  // with the fit's lock file
      const auto run = RunProgram(CELLFIT_PREPARE_PROGRAM, c.arguments);
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_NE(run.output.find("cellfit-prepare: A cellfit run is working in " + c.held.string() +
                                "; cellfit-prepare ends without writing any file there"),
                std::string::npos)
          << run.output;
      EXPECT_EQ(Snapshot(c.root), after);
    }
    EXPECT_EQ(Snapshot(c.root), before);
  }
}

// The other programs that write a working directory refuse one where a fit works, before they
// read or write anything there: cellfit-simulate (its transfer files and "Voltage data.txt")
// and cellfit-report (its figures and tables).
TEST(PrepareLock, TheOtherProgramsRefuseADirectoryThatAFitHolds) {
  const struct {
    const char* program;
    std::vector<std::string> arguments;
  } cases[] = {
      {CELLFIT_SIMULATE_PROGRAM, {"--voltage-data", "guess.txt"}},
      {CELLFIT_REPORT_PROGRAM, {}},
  };
  for (const auto& c : cases) {
    const std::string name = fs::path(c.program).filename().string();
    SCOPED_TRACE(name);
    ScratchDirectory dir;
    ASSERT_EQ(RunProgram(CELLFIT_PREPARE_PROGRAM, {kExport.string(), "--dir", "."}).status, 0);
    const cellfit::safety::RunLock fit;
    const auto held = Snapshot(".");
    const auto run = RunProgram(c.program, c.arguments);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("A cellfit run is working in this directory; " + name +
                              " ends without writing any file there"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Snapshot("."), held);
  }
}

// What stands under an input file's name goes, its target left alone; a directory that cannot
// be written is refused before anything is written (a directory under a name is in the
// table of bad exports). Run by root, the program drops to the user nobody for the last case.
TEST(PrepareOutputs, ReplacesWhatStandsUnderTheNamesOrRefusesWithNothingWritten) {
  constexpr int kNobody = 65534;
  const struct {
    const char* name;
    const char* file;    // the name something is planted under
    const char* target;  // of the link; nullptr: a FIFO
    const char* message;
  } cases[] = {
      {"PlantedLink", "Voltage data.txt", "../victim", nullptr},
      {"LinkToDevZero", "Protocol.txt", "/dev/zero", nullptr},
      {"Fifo", "Experimental conditions.txt", nullptr, nullptr},
      {"UnwritableDirectory", nullptr, nullptr,
       "cellfit-prepare: cannot lock the working directory: opening run/.cellfit.lock: "
       "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    WriteFile("victim", "victim\n");
    fs::create_directory("run");
    const fs::path file = fs::path("run") / (c.file != nullptr ? c.file : "");
    int user = -1;
    if (c.file == nullptr) {
      WriteFile("run/Voltage data.txt", "an older measurement\n");
      user = ::geteuid() == 0 ? kNobody : -1;
      fs::permissions("run", fs::perms::owner_read | fs::perms::owner_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    } else if (c.target != nullptr) {
      fs::create_symlink(c.target, file);
    } else {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    ChildProcess run(CELLFIT_PREPARE_PROGRAM,
                     ChildOptions{.arguments = {kExport.string(), "--dir", "run"}, .user = user});
    const int status = run.wait();
    fs::permissions("run", fs::perms::owner_all);
    EXPECT_EQ(ReadFile("victim"), "victim\n");
    if (c.message == nullptr) {
      EXPECT_EQ(status, 0) << run.output();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      EXPECT_GT(fs::file_size(file), 10u);
    } else {
      EXPECT_EQ(status, 1) << run.output();
      EXPECT_NE(run.output().find(c.message), std::string::npos) << run.output();
      EXPECT_EQ(ReadFile("run/Voltage data.txt"), "an older measurement\n");
    }
    for (const auto& entry : fs::directory_iterator("run")) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

}  // namespace
