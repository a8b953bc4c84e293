// Captures what the process writes to standard output (or another descriptor) while in
// scope, for tests of code that prints whole lines with base::Stdout, from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tolvanic::testing {

class CaptureStdout {
 public:
  // Points the descriptor at a temporary file; the old one comes back on destruction.
  explicit CaptureStdout(int fd = 1);
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;

  // Returns everything written so far.
  std::string Text() const;
  // Waits until the text holds `needle` at least `count` times; returns whether it did.
  bool WaitFor(std::string_view needle, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

// Returns how often `needle` occurs in `text`.
size_t CountOf(std::string_view text, std::string_view needle);

}  // namespace tolvanic::testing
