// The service manager's end of the readiness protocol, for tests: a datagram socket bound to
// a path or to an abstract name (a leading '@'), whose datagrams the test reads.
#pragma once

#include <chrono>
#include <string>

#include "base/file.h"

namespace tolvanic::testing {

class NotifySocket {
 public:
  // Binds the socket; a failure fails the test and leaves a socket that receives nothing.
  explicit NotifySocket(std::string name);

  // Returns what NOTIFY_SOCKET holds for this socket.
  const std::string& name() const { return name_; }
  // Returns the next datagram, or "" when none comes within the timeout.
  std::string Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::string name_;
  base::UniqueFd fd_;
};

}  // namespace tolvanic::testing
