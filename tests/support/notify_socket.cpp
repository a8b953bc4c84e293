/*
 * Binds a Unix datagram socket on construction and then hands out one datagram per Receive call,
 * with poll bounding the wait.
 */
#include "support/notify_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvanic::testing {

NotifySocket::NotifySocket(std::string name)
    : name_(std::move(name)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(name_.size(), sizeof address.sun_path) << name_;
  std::memcpy(address.sun_path, name_.data(), std::min(name_.size(), sizeof address.sun_path));
  if (name_.starts_with('@')) address.sun_path[0] = '\0';
  // Counts just the name's own bytes, because in an abstract name trailing zero bytes would be
  // part of the name. "@ab" gives three bytes: a NUL, 'a' and 'b'.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length), 0)
      << name_ << ": " << std::strerror(errno);
}

std::string NotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  // A timeout and a poll error both give "".
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
  char buffer[4096];
  const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

}  // namespace tolvanic::testing
