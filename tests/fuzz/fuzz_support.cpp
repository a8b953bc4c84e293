/*
 * Splits fuzz inputs and keeps the scratch directory the targets write to; failing to create or
 * write there aborts through Check.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"

namespace tolvanic::fuzz {

// Always gives at least one part, even for empty input; a trailing NUL adds an empty last part.
std::vector<std::string> SplitAtNul(std::string_view input) {
  std::vector<std::string> parts;
  for (;;) {
    size_t nul = input.find('\0');
    parts.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    input.remove_prefix(nul + 1);
  }
}

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = std::filesystem::temp_directory_path() / "tolvanic-fuzz-XXXXXX";
    Check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path = pattern;
  }
  // The error code keeps a failed removal from throwing out of a destructor.
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& ScratchDir() {
  // Built on the first call and destroyed at normal exit; an abort skips the removal.
  static const Scratch scratch;
  return scratch.path;
}

void WriteScratchFile(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Check(fd.get() >= 0, "open scratch file");
  Check(base::WriteFully(fd.get(), data, path).has_value(), "write scratch file");
}

}  // namespace tolvanic::fuzz
