/*
 * Opens a listener on the given address and connects to it once without accepting, which fills its
 * queue. The order matters: the port is read back after bind and before that connect, which needs
 * the real number.
 */
#include "support/black_hole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "base/error.h"

namespace tolvanic::testing {

BlackHole::BlackHole(const std::string& ip, int port) {
  // Reads errno, so it must be called right after the call that failed.
  auto fail = [&](const char* what) {
    throw std::runtime_error(std::string("black hole ") + ip + ": " + what + ": " +
                             base::ErrnoText(errno));
  };
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    // inet_pton sets no errno for malformed text, so one is set for the message.
    errno = EINVAL;
    fail("not an IP address");
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  listener_ = base::UniqueFd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener_.get() < 0) fail("socket");
  // A backlog of 0 holds one connection; while it waits unaccepted, SYNs are dropped.
  if (::bind(listener_.get(), addr, len) != 0) fail("bind");
  if (::listen(listener_.get(), 0) != 0) fail("listen");
  // Overwrites storage with the bound address; for port 0 it now holds the port the kernel chose.
  if (::getsockname(listener_.get(), addr, &len) != 0) fail("getsockname");
  port_ = ntohs(storage.ss_family == AF_INET ? in->sin_port : in6->sin6_port);
  filler_ = base::UniqueFd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (filler_.get() < 0) fail("socket");
  if (::connect(filler_.get(), addr, len) != 0) fail("connect");
}

}  // namespace tolvanic::testing
