/*
 * Runs the port check against real loopback sockets held open for the length of the test. One
 * listener sits on the address the check dials, another on a different loopback address, and a
 * third port number comes from a socket already closed again. The table then pairs these ports
 * with protocols and compares status, value and the exact error text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "collector/collector.h"
#include "expect.h"

namespace tolvanic::collector {
namespace {

// A socket bound to an ephemeral port on `address`, listening when it is a stream socket.
class BoundSocket {
 public:
  BoundSocket(int type, const char* address) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    // Zeroing leaves sin_port at 0, which asks the kernel to pick a free port in bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A datagram socket has no listen step, so it is merely bound.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
    // The chosen port is known only after bind, so it is read back from the socket, in network
    // byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BoundSocket() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Returns a TCP port on 127.0.0.1 that nothing listens on.
int closedPort() { return BoundSocket(SOCK_DGRAM, "127.0.0.1").port(); }

TEST(CheckPort, OpenAndClosedPorts) {
  BoundSocket listener(SOCK_STREAM, "127.0.0.1");
  BoundSocket elsewhere(SOCK_STREAM, "127.0.0.2");
  int closed = closedPort();
  auto name = [](int port) { return "port:" + std::to_string(port); };
  auto refused = [](int port) {
    return "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  };

  struct Case {
    std::string_view name;
    int64_t port;
    std::string protocol;
    std::string status;
    std::string value;
    std::string error;
  };
  // An empty protocol acts as tcp, while udp reports open even on the closed port. A bad port or
  // network name yields critical with its own error, not a separate error status.
  const Case cases[] = {
      {"listening, empty protocol is tcp", listener.port(), "", "ok", "open", ""},
      {"listening tcp4", listener.port(), "tcp4", "ok", "open", ""},
      {"nothing listening", closed, "tcp", "critical", "closed", refused(closed)},
      {"listening only on another address", elsewhere.port(), "", "critical", "closed",
       refused(elsewhere.port())},
      {"udp needs no listener", closed, "udp", "ok", "open", ""},
      {"port above 65535", 70000, "tcp", "critical", "closed",
       "dial tcp: address 70000: invalid port"},
      {"unknown network", 80, "sctp", "critical", "closed", "dial sctp: unknown network sctp"},
      {"ipv6 network for an ipv4 address", listener.port(), "tcp6", "critical", "closed",
       "dial tcp6 127.0.0.1:" + std::to_string(listener.port()) +
           ": address 127.0.0.1: no suitable address found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResult(CheckPort(c.port, c.protocol, 2), name(static_cast<int>(c.port)), c.status,
                 c.value, c.error);
  }
}

}  // namespace
}  // namespace tolvanic::collector
