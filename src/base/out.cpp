#include "base/out.h"

#include <unistd.h>

#include <cerrno>

namespace tolvanic::base {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Stdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void Stderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace tolvanic::base
