/*
 * Polls a descriptor against an absolute deadline, and keeps SIGPIPE blocked on one thread for an
 * object's lifetime.
 */
#include "sys/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tolvanic::sys {

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  sigset_t pending;
  sigpending(&pending);
  // Remembered so the destructor leaves an earlier pending SIGPIPE in place.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  sigset_t pending;
  sigpending(&pending);
  if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec now{};
    // Consumed before the old mask returns, which could deliver it; the zero timeout keeps this
    // from blocking.
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Deadline::max()) {
      // Rounded up: 0.3 ms left polls for 1 ms instead of counting as expired.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, timeout_ms);
    // POLLERR and POLLHUP also count as ready; a timeout or EINTR loops to recompute the time
    // left.
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

}  // namespace tolvanic::sys
