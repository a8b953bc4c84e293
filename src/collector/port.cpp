#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

#include "base/file.h"
#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {
namespace {

struct Network {
  int type;   // SOCK_STREAM or SOCK_DGRAM
  bool ipv6;  // only an IPv6 address may be used
};

std::optional<Network> networkByName(std::string_view name) {
  if (name == "tcp" || name == "tcp4") return Network{SOCK_STREAM, false};
  if (name == "tcp6") return Network{SOCK_STREAM, true};
  if (name == "udp" || name == "udp4") return Network{SOCK_DGRAM, false};
  if (name == "udp6") return Network{SOCK_DGRAM, true};
  return std::nullopt;
}

// Waits for a non-blocking connect to finish; returns 0, the connect errno, or ETIMEDOUT.
int awaitConnect(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so a remainder of 0.3 ms still polls for 1 ms; zero or less means that the
    // deadline has been reached.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    // poll takes its timeout as an int; the cap keeps a very long limit in range, and the loop
    // polls again for the rest.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) continue;  // the loop head decides whether time is up
    int err = 0;
    socklen_t len = sizeof err;
    // Readiness says only that the attempt has ended; SO_ERROR tells how, with 0 for connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// Connects like a dialer with a time limit; returns the failure message, or "" when connected.
std::string dial(const std::string& network, int64_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string address = base::Sprintf("127.0.0.1:%lld", (long long)port);
  auto net = networkByName(network);
  if (!net) return "dial " + network + ": unknown network " + network;
  // Must come before the cast to uint16_t below, which would wrap 65616 to port 80.
  if (port < 0 || port > 65535) {
    return base::Sprintf("dial %s: address %lld: invalid port", network.c_str(), (long long)port);
  }
  std::string prefix = "dial " + network + " " + address + ": ";
  // The one address tried is IPv4, so tcp6 and udp6 end here, before a socket is made.
  if (net->ipv6) return prefix + "address 127.0.0.1: no suitable address found";

  base::UniqueFd fd(::socket(AF_INET, net->type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return prefix + "socket: " + base::ErrnoText(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = rc == 0 ? 0 : errno;
  // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS
  // instead of calling connect again.
  if (err == EINPROGRESS || err == EINTR) err = awaitConnect(fd.get(), deadline);
  // Covers our own deadline and a timeout reported by the kernel alike, since both arrive as
  // ETIMEDOUT.
  if (err == ETIMEDOUT) return prefix + "i/o timeout";
  if (err != 0) return prefix + "connect: " + base::ErrnoText(err);
  return "";
}

}  // namespace

MonitorResult CheckPort(int64_t port, const std::string& protocol, int64_t timeout_seconds) {
  std::string network = protocol.empty() ? "tcp" : protocol;
  auto limit = timeLimit(timeout_seconds, 5);
  std::string name = base::Sprintf("port:%lld", (long long)port);
  std::string failure = dial(network, port, limit);
  if (!failure.empty()) {
    return newResult(std::move(name), kStatusCritical, std::string("closed"), failure);
  }
  return newResult(std::move(name), kStatusOK, std::string("open"));
}

}  // namespace tolvanic::collector
