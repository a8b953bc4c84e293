// A temporary directory removed with its contents at the end of the test, and helpers to
// build fixture trees in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolvanic::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Returns path() + "/" + relative.
  std::string Path(std::string_view relative) const;
  // Writes the file (parents created) with the mode and returns its full path.
  std::string WriteFile(std::string_view relative, std::string_view content, mode_t mode = 0644);
  // Creates a symbolic link at `relative` pointing to `target` (parents created).
  std::string Symlink(std::string_view relative, std::string_view target);
  // Creates the directory and its parents, returns its full path.
  std::string MakeDir(std::string_view relative, mode_t mode = 0755);

 private:
  std::string path_;
};

// Returns the whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Returns the permission bits of the file (mode & 07777), or -1.
int FileMode(const std::string& path);
// Returns the names in the directory (hidden ones included), sorted; none when it cannot be
// listed.
std::vector<std::string> ListDir(const std::string& dir);
// Passes when the file holds `content` with the permission bits `mode` and is alone in its
// directory (no temporary file left beside it); otherwise says what differs.
::testing::AssertionResult IsOnlyFile(const std::string& path, std::string_view content, int mode);

}  // namespace tolvanic::testing
