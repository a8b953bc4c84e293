// A TCP address that drops connection attempts, as a host behind a firewall that drops packets:
// a listener whose accept queue is full, so the kernel drops every further SYN and a connect to
// it neither succeeds nor fails. Needs no privilege and no packet filter.
#pragma once

#include <string>

#include "base/file.h"

namespace tolvanic::testing {

class BlackHole {
 public:
  // Listens on ip:port (0: a free port) and fills the queue; throws std::runtime_error when it
  // cannot.
  explicit BlackHole(const std::string& ip = "127.0.0.1", int port = 0);
  int port() const { return port_; }

 private:
  base::UniqueFd listener_;
  base::UniqueFd filler_;  // the one connection the queue holds, never accepted
  int port_ = 0;
};

}  // namespace tolvanic::testing
