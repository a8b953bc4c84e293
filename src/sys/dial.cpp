#include "sys/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>

#include "base/bounded_call.h"
#include "sys/dial_internal.h"

namespace tolvanic::sys {
namespace {

using Clock = std::chrono::steady_clock;

// A wait without a deadline still needs a finite bound for the helper thread's wait.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);

using Found = std::expected<std::vector<Address>, std::string>;

Found lookUp(const std::string& host, int port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? base::ErrnoText(errno) : ::gai_strerror(rc);
    if (why.size() > 1 && !std::isupper(static_cast<unsigned char>(why[1]))) {
      why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return std::unexpected(why);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::vector<Address> addresses;
  for (addrinfo* a = found; a != nullptr && addresses.size() < kMaxAddresses; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.size = a->ai_addrlen;
    addresses.push_back(address);
  }
  if (addresses.empty()) return std::unexpected("no address");
  return addresses;
}

// Returns the milliseconds until `when` for poll (rounded up, never negative; -1 for no limit).
int pollTimeout(Clock::time_point when) {
  if (when == Deadline::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// One connection attempt; `why` says how it ended when it failed.
struct Attempt {
  const Address* address;
  base::UniqueFd fd;
  std::string why;
};

// Returns "connect to A: why" for every attempt made, in the order of the addresses.
std::string attemptsText(const std::vector<Attempt>& attempts) {
  std::string text;
  for (const Attempt& a : attempts) {
    if (!text.empty()) text += "; ";
    text += "connect to " + addressText(*a.address) + ": " + a.why;
  }
  return text;
}

// Returns the socket's connect error, 0 once connected.
int connectError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

std::string addressText(const Address& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  port = ntohs(in6->sin6_port);
  // Appended to, not "[" + ...: GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
  return std::string("[").append(text).append("]:") + std::to_string(port);
}

Found systemLookup(const std::string& host, int port) { return lookUp(host, port, 0); }

std::expected<std::vector<Address>, StepFailure> resolveWithin(const std::string& host, int port,
                                                               Deadline deadline,
                                                               const Lookup& lookup) {
  auto failed = [&](bool timeout, const std::string& why) {
    return std::unexpected(
        StepFailure{.timeout = timeout, .reason = "resolve " + host + ": " + why});
  };
  if (auto literal = lookUp(host, port, AI_NUMERICHOST)) return std::move(*literal);
  int left = pollTimeout(deadline);
  if (left == 0) return failed(true, "timed out");
  // The system's resolver, not a resolver library: it answers as every other program on the
  // host does (nsswitch.conf: /etc/hosts, DNS, a local caching daemon), and nothing of it stays
  // resident between lookups. It cannot be interrupted, so it runs on a helper thread that is
  // abandoned at the deadline and ends on its own by the resolver's own timeouts; while one
  // lookup of a name overruns, later ones of that name fail at once instead of adding threads.
  // The slot the helper thread fills: shared, as the thread may outlive this call.
  auto slot = std::make_shared<Found>();
  bool in_time =
      base::RunWithin("resolve " + host, left < 0 ? kNoLimit : std::chrono::milliseconds(left),
                      [slot, host, port, lookup] { *slot = lookup(host, port); });
  if (!in_time) return failed(true, "timed out");
  if (!*slot) return failed(false, slot->error());
  if (slot->value().empty()) return failed(false, "no address");
  if (slot->value().size() > kMaxAddresses) slot->value().resize(kMaxAddresses);
  return std::move(slot->value());
}

std::expected<base::UniqueFd, StepFailure> connectFirst(std::span<const Address> addresses,
                                                        Deadline deadline,
                                                        std::chrono::milliseconds head_start) {
  std::vector<Attempt> attempts;  // in the order of the addresses; a pending one has an fd
  attempts.reserve(addresses.size());
  size_t pending = 0;
  Clock::time_point next_start = Clock::now();
  auto won = [](base::UniqueFd fd) {
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
  };
  for (;;) {
    while (attempts.size() < addresses.size() && (pending == 0 || Clock::now() >= next_start)) {
      const Address& address = addresses[attempts.size()];
      Attempt& a = attempts.emplace_back(Attempt{.address = &address, .fd = {}, .why = {}});
      base::UniqueFd fd(
          ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) {
        a.why = base::ErrnoText(errno);
        continue;
      }
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) ==
          0) {
        return won(std::move(fd));
      }
      if (errno != EINPROGRESS) {
        a.why = base::ErrnoText(errno);
        continue;
      }
      a.fd = std::move(fd);
      ++pending;
      next_start = Clock::now() + head_start;
    }
    if (pending == 0) return std::unexpected(StepFailure{.reason = attemptsText(attempts)});

    std::vector<pollfd> polled;
    std::vector<Attempt*> polled_attempts;
    for (Attempt& a : attempts) {
      if (a.fd.get() < 0) continue;
      polled.push_back(pollfd{.fd = a.fd.get(), .events = POLLOUT, .revents = 0});
      polled_attempts.push_back(&a);
    }
    Clock::time_point wake = deadline;
    if (attempts.size() < addresses.size()) wake = std::min(wake, next_start);
    int ready = ::poll(polled.data(), polled.size(), pollTimeout(wake));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(StepFailure{.reason = "connect: poll: " + base::ErrnoText(errno)});
    }
    for (size_t i = 0; ready > 0 && i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      Attempt& a = *polled_attempts[i];
      int err = connectError(a.fd.get());
      if (err == 0) return won(std::move(a.fd));
      a.why = base::ErrnoText(err);
      a.fd.reset();
      --pending;
      next_start = Clock::now();  // a failure hands over to the next address at once
    }
    if (pending > 0 && deadline != Deadline::max() && Clock::now() >= deadline) {
      for (Attempt& a : attempts) {
        if (a.fd.get() >= 0) a.why = "timed out";
      }
      return std::unexpected(StepFailure{.timeout = true, .reason = attemptsText(attempts)});
    }
  }
}

std::expected<base::UniqueFd, StepFailure> DialTcp(const std::string& host, int port,
                                                   Deadline deadline) {
  auto addresses = resolveWithin(host, port, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  return connectFirst(*addresses, deadline);
}

}  // namespace tolvanic::sys
