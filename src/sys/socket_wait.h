// sys: waiting on a socket by a deadline, and writing to one without SIGPIPE: what the byte
// stream and the TLS client share.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

namespace tolvanic::sys {

using Deadline = std::chrono::steady_clock::time_point;

// What became of a bounded step: done, out of time, or failed with the reason.
struct StepFailure {
  bool timeout = false;
  std::string reason{};
};

// Waits until fd is ready for the events (POLLIN, POLLOUT) or the deadline passes. Returns 1 when
// ready, 0 at the deadline, -1 on a poll error (errno set).
int WaitFor(int fd, short events, Deadline deadline);

// Blocks SIGPIPE for the calling thread while alive: OpenSSL writes to sockets with write(2), and
// a peer that went away must fail the write, not end the process. A SIGPIPE raised meanwhile is
// discarded.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace tolvanic::sys
