// cellfit's result files against what may stand under their names: a link planted to another
// file or to /dev/zero, a FIFO, a directory, and a directory the run cannot write. A link or
// FIFO is replaced by the new result, never followed or waited on; what cannot be replaced
// ends the run with status 1 and every file as it was (a directory that cannot be written is
// refused at the start, by the lock). The same for the run without options
// and the least-squares run, whose two files are one set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cellfit::testing::ChildOptions;
using cellfit::testing::ChildProcess;
using cellfit::testing::CopyExample;
using cellfit::testing::ReadFile;
using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

constexpr const char* kResult = "Estimated parameters.csv";
constexpr const char* kReport = "Estimation report.json";
constexpr int kNobody = 65534;

struct Mode {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> outputs;
};

const Mode kModes[] = {
    {"WithoutOptions", {}, {kResult}},
    {"LeastSquares", {"--least-squares", "--starts", "1", "--no-intervals"}, {kResult, kReport}},
};

enum class Hostile { link_outside, link_to_dev_zero, fifo, directory, unwritable_directory };

struct Case {
  const char* name;
  Hostile hostile;
  const char* message;  // in the output of a refused run; nullptr: the run writes its result
};

const Case kCases[] = {
    {"PlantedLink", Hostile::link_outside, nullptr},
    {"LinkToDevZero", Hostile::link_to_dev_zero, nullptr},
    {"Fifo", Hostile::fifo, nullptr},
    {"Directory", Hostile::directory,
     "renaming Estimated parameters.csv.tmp over it: is a directory"},
    // Refused at the start, before a simulation that could not write its transfer files either.
    {"UnwritableDirectory", Hostile::unwritable_directory,
     "cannot lock the working directory: opening .cellfit.lock: permission denied"},
};

// The working directory "work" (a copy of the bundled example) in a directory that any user
// may pass through, owned by `user` when that is not negative.
fs::path MakeWork(const ScratchDirectory& dir, int user) {
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path work = dir.path() / "work";
  CopyExample(work);
  if (user >= 0) {
    EXPECT_EQ(::chown(work.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)), 0);
    for (const auto& entry : fs::directory_iterator(work)) {
      EXPECT_EQ(::chown(entry.path().c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)),
                0);
    }
  }
  return work;
}

// Run by root, the unwritable directory would be written all the same: the run drops to the
// user nobody, for whom its mode counts.
TEST(HostileOutputs, ReplacedNeverFollowedOrRefusedWithEveryFileAsItWas) {
  for (const Mode& mode : kModes) {
    // The status of an undisturbed run, which a run that replaces a planted name must match.
    int undisturbed = -1;
    {
      ScratchDirectory dir;
      fs::current_path(MakeWork(dir, -1));
      ChildProcess run(CELLFIT_PROGRAM, ChildOptions{.arguments = mode.arguments});
      undisturbed = run.wait();
      ASSERT_TRUE(undisturbed == 0 || undisturbed == 3) << run.output();
    }
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(mode.name) + "/" + c.name);
      const bool unwritable = c.hostile == Hostile::unwritable_directory;
      const int user = unwritable && ::geteuid() == 0 ? kNobody : -1;
      ScratchDirectory dir;
      const fs::path work = MakeWork(dir, user);
      fs::current_path(work);
      WriteFile(dir.path() / "victim", "victim\n");
      for (const std::string& output : mode.outputs) {
        switch (c.hostile) {
          case Hostile::link_outside:
            fs::create_symlink("../victim", output);
            break;
          case Hostile::link_to_dev_zero:
            fs::create_symlink("/dev/zero", output);
            break;
          case Hostile::fifo:
            ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
            break;
          case Hostile::directory:
            if (output == kResult) {
              fs::create_directory(output);
              WriteFile(output + "/inside", "inside\n");
            } else {
              WriteFile(output, "old " + output + "\n");
            }
            break;
          case Hostile::unwritable_directory:
            WriteFile(output, "old " + output + "\n");
            break;
        }
      }
      if (unwritable) fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec);

      ChildProcess run(CELLFIT_PROGRAM, ChildOptions{.arguments = mode.arguments, .user = user});
      const int status = run.wait();
      if (unwritable) fs::permissions(work, fs::perms::owner_all);
      const std::string output = run.output();
      EXPECT_EQ(ReadFile(dir.path() / "victim"), "victim\n");
      if (c.message == nullptr) {
        EXPECT_EQ(status, undisturbed) << output;
        for (const std::string& name : mode.outputs) {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << name;
          EXPECT_GT(fs::file_size(name), 100u) << name;
        }
      } else {
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        if (c.hostile == Hostile::directory) {
          EXPECT_EQ(ReadFile(std::string(kResult) + "/inside"), "inside\n");
        }
        for (const std::string& name : mode.outputs) {
          if (!fs::is_directory(name)) {
            EXPECT_EQ(ReadFile(name), "old " + name + "\n");
          }
        }
      }
      for (const auto& entry : fs::directory_iterator(".")) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
      }
      fs::current_path(dir.path());
    }
  }
}

}  // namespace
