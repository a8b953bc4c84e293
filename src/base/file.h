// Files as the agent reads and writes them: whole-file reads, directory creation with
// parents, replacement of a file in one step through a temporary file, and lexical path
// helpers. Failures name the operation, the path and the system's reason.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvanic::base {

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

// Returns the whole contents of the file, or an error like "open /x: no such file or
// directory". When `err` is given it receives the errno of the failure (0 on success).
Result<std::string> ReadFile(const std::string& path, int* err = nullptr);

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
