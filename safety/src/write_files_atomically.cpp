#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cellfit/safety.hpp"
#include "pending_temporary.hpp"

namespace cellfit::safety {

namespace detail {
int (*file_sync)(int descriptor) = ::fsync;
int rename_at(const char* from, const char* to, unsigned int flags) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int (*file_rename)(const char* from, const char* to, unsigned int flags) = rename_at;
}  // namespace detail

namespace {

std::string reason(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The temporary file beside one result: marked for the termination handler from before it is
// created; removed, once created, unless it has been renamed, and unmarked.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path)
      : path_(std::move(path)), slot_(detail::pending_temporary_begin(path_.c_str())) {}
  ~TemporaryFile() {
    if (descriptor >= 0) ::close(descriptor);
    if (created && !renamed) ::unlink(path_.c_str());
    detail::pending_temporary_done(slot_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  // Unmarks the file at once (it has been renamed); the slot may serve another file then.
  void done() noexcept {
    detail::pending_temporary_done(slot_);
    slot_ = -1;
  }

  int descriptor = -1;
  bool created = false;
  bool renamed = false;

 private:
  std::string path_;
  int slot_;
};

// The names of `files`, for a message: "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// Writes `content` to the fresh file temporary.path(), flushed to the disk and closed;
// returns 0, or the errno of the step that failed with `step` naming it.
int write_complete_temporary(TemporaryFile& temporary, std::string_view content,
                             std::string& step) {
  const std::string& path = temporary.path();
  // A regular file or link left by a run that was killed: the name is this program's own.
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) {
    ::unlink(path.c_str());
  }
  step = "creating " + path;
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return errno;
  temporary.descriptor = descriptor;
  temporary.created = true;

  step = "writing " + path;
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t count = ::write(descriptor, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) return ENOSPC;
    written += static_cast<std::size_t>(count);
  }
  // A full disk can show only here: the file system may reserve the space at the flush.
  if (detail::file_sync(descriptor) != 0) return errno;
  temporary.descriptor = -1;
  step = "closing " + path;
  if (::close(descriptor) != 0) return errno;
  return 0;
}

}  // namespace

void write_files_atomically(
    const std::vector<std::pair<std::filesystem::path, std::string>>& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.first.string());
  const std::string unchanged = names.size() == 1
                                    ? "; the file was left as it was"
                                    : "; " + listed(names) + " were left as they were";
  const auto fail = [&](const std::string& name, const std::string& what, int error) {
    throw RunError("cannot write file " + name + ": " + what + ": " + reason(error) + unchanged);
  };
  if (files.size() > static_cast<std::size_t>(detail::kMaxFilesInOneSet)) {
    throw RunError("cannot write file " + names.front() + ": too many files in one set" +
                   unchanged);
  }

  // A rename over a directory fails, and once the first file of the set is renamed nothing
  // may fail: a directory in the way is refused first, with the reason the rename would give.
  for (const std::string& name : names) {
    struct stat status {};
    if (::lstat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      fail(name, "renaming " + name + ".tmp over it", EISDIR);
    }
  }

  // Every temporary file is complete before the first rename; until then a failure changes
  // nothing, and the destructors remove what was created.
  std::vector<std::unique_ptr<TemporaryFile>> temporaries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    temporaries.push_back(std::make_unique<TemporaryFile>(names[i] + ".tmp"));
    std::string step;
    if (const int error = write_complete_temporary(*temporaries.back(), files[i].second, step)) {
      fail(names[i], step, error);
    }
  }

  {
    // A signal now waits until the whole set is in place: it cannot leave a new file beside an
    // old one.
    const detail::BlockTerminationSignals block;
    // An existing file is exchanged with its temporary file (RENAME_EXCHANGE), so that should a
    // later rename of the set fail, the earlier ones can be taken back and every file is as it
    // was; the old contents, under the temporary names meanwhile, are removed once all are in
    // place. A file system that cannot exchange gets a plain rename, which cannot be taken back.
    enum class Placement { exchanged, created, replaced };
    std::vector<Placement> placements;
    for (std::size_t i = 0; i < files.size(); ++i) {
      TemporaryFile& temporary = *temporaries[i];
      const char* from = temporary.path().c_str();
      const char* to = names[i].c_str();
      struct stat status {};
      Placement placement = Placement::created;
      int result = 0;
      if (::lstat(to, &status) == 0) {
        placement = Placement::exchanged;
        result = detail::file_rename(from, to, RENAME_EXCHANGE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
          placement = Placement::replaced;
          result = detail::file_rename(from, to, 0);
        } else if (result == 0 && ::lstat(from, &status) == 0 && S_ISDIR(status.st_mode)) {
          // A directory made under the name since the check: it goes back where it was.
          detail::file_rename(from, to, RENAME_EXCHANGE);
          result = -1;
          errno = EISDIR;
        }
      } else {
        result = detail::file_rename(from, to, 0);
      }
      if (result != 0) {
        const int error = errno;
        // Every file placed so far is taken back, the last first.
        std::vector<std::string> replaced;
        for (std::size_t j = i; j-- > 0;) {
          TemporaryFile& placed = *temporaries[j];
          const char* placed_from = placed.path().c_str();
          const char* placed_to = names[j].c_str();
          const bool back = (placements[j] == Placement::exchanged &&
                             detail::file_rename(placed_from, placed_to, RENAME_EXCHANGE) == 0) ||
                            (placements[j] == Placement::created &&
                             detail::file_rename(placed_to, placed_from, 0) == 0);
          if (back) continue;
          // A failed exchange back leaves the old content under the temporary name: kept.
          placed.renamed = true;
          placed.done();
          replaced.insert(replaced.begin(), names[j]);
        }
        const std::string what = "renaming " + temporary.path() + " over it";
        if (replaced.empty()) fail(names[i], what, error);
        std::vector<std::string> kept;
        for (const std::string& name : names) {
          if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) {
            kept.push_back(name);
          }
        }
        throw RunError("cannot write file " + names[i] + ": " + what + ": " + reason(error) + "; " +
                       listed(replaced) + (replaced.size() == 1 ? " was" : " were") +
                       " replaced, " + listed(kept) + (kept.size() == 1 ? " was" : " were") +
                       " left as " + (kept.size() == 1 ? "it was" : "they were"));
      }
      placements.push_back(placement);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      TemporaryFile& temporary = *temporaries[i];
      if (placements[i] == Placement::exchanged) ::unlink(temporary.path().c_str());
      temporary.renamed = true;
      temporary.done();
    }
  }

  // The renames reach the disk with the directories' flush. A directory that cannot be opened
  // for it (no read permission) or flushed on request is left to the file system's own
  // schedule.
  std::set<std::string> directories;
  for (const auto& file : files) {
    const std::filesystem::path parent = file.first.parent_path();
    directories.insert(parent.empty() ? std::string(".") : parent.string());
  }
  for (const std::string& directory : directories) {
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) continue;
    const int status = detail::file_sync(descriptor);
    const int error = errno;
    ::close(descriptor);
    // EINVAL: a file system that cannot flush a directory on request.
    if (status != 0 && error != EINVAL && error != ENOTSUP) {
      throw RunError("cannot write file " + names.front() + ": flushing the directory " +
                     directory + ": " + reason(error) + "; " + listed(names) +
                     (names.size() == 1 ? " was" : " were") +
                     " replaced but may not survive a system crash");
    }
  }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  write_files_atomically({{path, std::string(content)}});
}

}  // namespace cellfit::safety
