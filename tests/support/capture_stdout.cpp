/*
 * Redirects a descriptor into an unnamed temporary file and reads that file back while writers are
 * still adding to it. WaitFor polls Text every 10 ms until CountOf finds enough matches or time
 * runs out.
 */
#include "support/capture_stdout.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace tolvanic::testing {

CaptureStdout::CaptureStdout(int fd) : fd_(fd) {
  // Text buffered earlier still belongs to the old target.
  fflush(stdout);
  file_ = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  saved_ = dup(fd_);
  if (file_ < 0 || saved_ < 0 || dup2(file_, fd_) < 0) {
    throw std::runtime_error("cannot capture stdout");
  }
}

CaptureStdout::~CaptureStdout() {
  fflush(stdout);
  dup2(saved_, fd_);
  close(saved_);
  close(file_);
}

std::string CaptureStdout::Text() const {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  // pread leaves alone the file offset that writers share through dup2.
  for (ssize_t n; (n = pread(file_, buf, sizeof buf, offset)) > 0; offset += n) out.append(buf, n);
  return out;
}

bool CaptureStdout::WaitFor(std::string_view needle, size_t count,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountOf(Text(), needle) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

size_t CountOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa".
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace tolvanic::testing
