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
int (*file_remove)(const char* path) = ::unlink;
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

// Puts the complete temporary files of a set in place, in order, keeping every old file until
// the whole set is in place, so that should a later rename fail, the earlier ones can be
// taken back and every file is as it was. An existing file is exchanged with its temporary
// file (RENAME_EXCHANGE); on a file system that cannot exchange two names it is first renamed
// aside, to <name>.old.tmp, and the new one renamed in. The old contents are removed by the
// caller once all are in place (old_content).
class SetPlacement {
 public:
  SetPlacement(const std::vector<std::string>& names,
               const std::vector<std::unique_ptr<TemporaryFile>>& temporaries)
      : names_(names), temporaries_(temporaries) {}

  // Puts file i in place; throws RunError after taking back every file placed before it.
  void place(std::size_t i) {
    const char* from = temporaries_[i]->path().c_str();
    const char* to = names_[i].c_str();
    std::string aside = names_[i] + ".old.tmp";
    // Made before any rename, so that nothing can change errno between a failure and its report.
    const std::string over = "renaming " + temporaries_[i]->path() + " over it";
    const std::string to_aside = "renaming it to " + aside;
    struct stat status {};
    if (::lstat(to, &status) != 0) {
      if (detail::file_rename(from, to, 0) != 0) fail(i, errno, over);
      placed_.push_back({Placement::created, ""});
      return;
    }
    if (can_exchange_) {
      if (detail::file_rename(from, to, RENAME_EXCHANGE) == 0) {
        if (::lstat(from, &status) == 0 && S_ISDIR(status.st_mode)) {
          // A directory made under the name since the check: it goes back where it was.
          detail::file_rename(from, to, RENAME_EXCHANGE);
          fail(i, EISDIR, over);
        }
        placed_.push_back({Placement::exchanged, temporaries_[i]->path()});
        return;
      }
      if (errno != EINVAL && errno != ENOSYS) fail(i, errno, over);
      can_exchange_ = false;
    }
    if (detail::file_rename(to, aside.c_str(), 0) != 0) fail(i, errno, to_aside);
    if (detail::file_rename(from, to, 0) != 0) {
      const int error = errno;
      // Its old content goes back first; should that fail, the name is empty and says so.
      if (detail::file_rename(aside.c_str(), to, 0) != 0) missing_ = aside;
      fail(i, error, over);
    }
    placed_.push_back({Placement::set_aside, std::move(aside)});
  }

  // The name that holds the old content of placed file i, or nullptr when it had none.
  const std::string* old_content(std::size_t i) const {
    return placed_[i].how == Placement::created ? nullptr : &placed_[i].old;
  }

 private:
  enum class Placement { exchanged, created, set_aside };
  struct Placed {
    Placement how;
    std::string old;  // the name holding the old content, unless created
  };

  // Takes back every file placed so far, the last first, and throws `error` of file i, met
  // in `what`, with what became of each file of the set.
  [[noreturn]] void fail(std::size_t i, int error, const std::string& what) {
    std::vector<std::string> changed, kept;
    for (std::size_t j = placed_.size(); j-- > 0;) {
      const char* name = names_[j].c_str();
      const char* temporary = temporaries_[j]->path().c_str();
      const Placed& p = placed_[j];
      const bool back =
          p.how == Placement::exchanged ? detail::file_rename(temporary, name, RENAME_EXCHANGE) == 0
          : p.how == Placement::created ? detail::file_rename(name, temporary, 0) == 0
                                        : detail::file_rename(p.old.c_str(), name, 0) == 0;
      if (back) {
        kept.insert(kept.begin(), names_[j]);
        continue;
      }
      // A new file that cannot be taken back stays; an old content is kept where it is.
      temporaries_[j]->renamed = true;
      temporaries_[j]->done();
      changed.insert(changed.begin(),
                     p.how == Placement::created
                         ? names_[j] + " is new"
                         : names_[j] + " is new (the old one is kept as " + p.old + ")");
    }
    if (!missing_.empty()) {
      changed.push_back(names_[i] + " is missing (the old one is kept as " + missing_ + ")");
    } else {
      kept.push_back(names_[i]);
    }
    for (std::size_t j = i + 1; j < names_.size(); ++j) kept.push_back(names_[j]);
    std::string text = "cannot write file " + names_[i] + ": " + what + ": " + reason(error);
    if (changed.empty()) {
      text += kept.size() == 1 ? "; the file was left as it was"
                               : "; " + listed(kept) + " were left as they were";
    } else {
      text += "; " + listed(changed);
      if (!kept.empty()) {
        text += ", " + listed(kept) +
                (kept.size() == 1 ? " was left as it was" : " were left as they were");
      }
    }
    throw RunError(text);
  }

  const std::vector<std::string>& names_;
  const std::vector<std::unique_ptr<TemporaryFile>>& temporaries_;
  std::vector<Placed> placed_;
  bool can_exchange_ = true;
  std::string missing_;  // the aside name of a file whose old content could not go back
};

}  // namespace

WriteWarnings write_files_atomically(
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

  WriteWarnings warnings;
  {
    // A signal now waits until the whole set is in place: it cannot leave a new file beside an
    // old one.
    const detail::BlockTerminationSignals block;
    SetPlacement placement(names, temporaries);
    for (std::size_t i = 0; i < files.size(); ++i) placement.place(i);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string* old = placement.old_content(i);
      if (old != nullptr && detail::file_remove(old->c_str()) != 0 && errno != ENOENT) {
        warnings.push_back(*old + " could not be removed (" + reason(errno) +
                           "): it holds the old content of " + names[i]);
      }
      temporaries[i]->renamed = true;
      temporaries[i]->done();
    }
  }

  // The renames reach the disk with the directories' flush. A directory that cannot be opened
  // for it (no read permission) or flushed on request is left to the file system's own
  // schedule. A flush that fails leaves the set in place: every reader sees the new files, so
  // they are the result, only their surviving a crash is in doubt.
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
      warnings.push_back("the directory " + directory + " could not be flushed to the disk (" +
                         reason(error) + "): " + listed(names) +
                         (names.size() == 1 ? " is" : " are") +
                         " new but may not survive a system crash");
    }
  }
  return warnings;
}

WriteWarnings write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  return write_files_atomically({{path, std::string(content)}});
}

}  // namespace cellfit::safety
