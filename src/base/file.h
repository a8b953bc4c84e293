// Files as the agent reads and writes them: owned descriptors and directory handles, bounded
// whole-file reads, directory creation with parents, replacement of a file in one step
// through a temporary file, and lexical path helpers. Failures name the operation, the path
// and the system's reason.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvanic::base {

// What tells one state of a file from another: a new file put in its place (device, inode) or
// a write to it (size, modification and change times).
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};

  static FileStamp Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileStamp& o) const {
    auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
           same(changed, o.changed);
  }
};

// Owns a file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release();
  // Closes the descriptor (if any) and returns close(2)'s errno, or 0.
  int reset();

 private:
  int fd_ = -1;
};

// Closes a directory handle; UniqueDir owns one (empty when opendir failed).
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct ReadOptions {
  // More bytes than this fail the read with "read /x: file too large".
  size_t max_bytes = std::numeric_limits<size_t>::max();
  // Opens with O_NONBLOCK, so a FIFO without a writer cannot hold the reader for ever.
  bool nonblocking = false;
};

// Returns the whole contents of the file, or an error like "open /x: no such file or
// directory". When `err` is given it receives the errno of the failure (0 on success).
Result<std::string> ReadFile(const std::string& path, const ReadOptions& options = {},
                             int* err = nullptr);

// Reads from the descriptor to its end, appending to `out`. Returns 0, the errno of a failed
// read, or EFBIG once more than `max_bytes` were read (`out` then keeps `max_bytes` of them).
[[nodiscard]] int ReadToEnd(int fd, std::string& out,
                            size_t max_bytes = std::numeric_limits<size_t>::max());

// Writes all the data to the descriptor, retrying short writes. Fails like "write /x: no
// space left on device", naming `path`.
Status WriteFully(int fd, std::string_view data, const std::string& path);

// Creates the directory and any missing parents with the mode (reduced by the umask);
// existing directories keep their mode. Fails like "mkdir /x: permission denied".
Status MkdirAll(const std::string& path, mode_t mode);

// Returns the path cleaned lexically: repeated slashes collapsed, "." elements dropped and
// ".." elements resolved against the element before them; an empty result is ".".
std::string CleanPath(std::string_view path);
// Returns the directory part of the path (up to its last slash), cleaned: "/" for a file in
// the root directory and "." for a path without a slash.
std::string DirPath(std::string_view path);
// Returns the directory and the name joined by one slash, cleaned ("./x" gives "x").
std::string JoinPath(std::string_view dir, std::string_view name);

struct ReplaceOptions {
  // The temporary file is named prefix + random decimal digits + ".tmp", beside the target.
  std::string_view temp_prefix;
  // Mode of the temporary file, created exclusively (reduced by the umask).
  mode_t mode = 0600;
  // An existing target's permission bits carry over to its replacement.
  bool keep_mode = false;
  // Flushes the data to stable storage before the rename, and the directory after it.
  bool sync = false;
};

// Replaces the file at `path` with `data` in one step: the data go to a new temporary file
// in the same directory, which is then renamed over the target, so a reader finds either the
// old file or the new one. On every failure the temporary file is removed and the old file
// is left untouched.
Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options);

}  // namespace tolvanic::base
