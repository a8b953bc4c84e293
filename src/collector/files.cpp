/*
 * Reads a whole file into a string through a descriptor that closes itself, turning a failed open
 * or read into an error that names the path.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "collector/collector_internal.h"

namespace tolvanic::collector {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Appends to `out` without clearing it, so bytes read before a failure stay there.
int readToEnd(int fd, std::string& out) {
  char buf[16 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

base::Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
  std::string content;
  if (int err = readToEnd(fd.get(), content); err != 0) {
    return base::Fail(base::PathError("read", path, err));
  }
  return content;
}

}  // namespace tolvanic::collector
