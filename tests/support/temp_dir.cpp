/*
 * Makes a uniquely named directory for each TempDir, builds files, links and directories under it,
 * and deletes the tree in the destructor. The building methods join relative paths onto the root
 * by plain concatenation and return the full path. The free functions read results back, reporting
 * an unreadable path as an empty or -1 result, and IsOnlyFile chains three of them into one
 * assertion.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvanic::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tolvanic-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl then holds the real
  // name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the second test a link could change the mode of a
    // directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // The iterator descends on its next increment, after this call, so a directory left at mode
      // 0 can be opened by then.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::string TempDir::WriteFile(std::string_view relative, std::string_view content, mode_t mode) {
  std::string full = Path(relative);
  fs::create_directories(fs::path(full).parent_path());
  {
    // The block closes the stream before the mode is set; chmod, unlike a creation mode, ignores
    // the umask.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(full.c_str(), mode);
  return full;
}

std::string TempDir::Symlink(std::string_view relative, std::string_view target) {
  std::string full = Path(relative);
  fs::create_directories(fs::path(full).parent_path());
  // The target is stored as given and may dangle; a relative one is resolved from the link's own
  // directory.
  fs::create_symlink(fs::path(std::string(target)), full);
  return full;
}

std::string TempDir::MakeDir(std::string_view relative, mode_t mode) {
  std::string full = Path(relative);
  // Only the last directory gets `mode`; parents created here keep the default.
  fs::create_directories(full);
  ::chmod(full.c_str(), mode);
  return full;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

::testing::AssertionResult IsOnlyFile(const std::string& path, std::string_view content, int mode) {
  const fs::path file(path);
  // A missing file reads as "", so it passes here when `content` is empty; the mode check then
  // catches it, since FileMode returns -1.
  if (std::string got = ReadFile(path); got != content) {
    return ::testing::AssertionFailure()
           << path << " holds \"" << got << "\", not \"" << content << "\"";
  }
  if (int got = FileMode(path); got != mode) {
    return ::testing::AssertionFailure()
           << path << " has mode 0" << std::oct << got << ", not 0" << mode;
  }
  std::vector<std::string> names = ListDir(file.parent_path().string());
  if (names != std::vector<std::string>{file.filename().string()}) {
    std::string listed;
    for (const auto& name : names) listed += " " + name;
    return ::testing::AssertionFailure() << file.parent_path().string() << " holds" << listed;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tolvanic::testing
