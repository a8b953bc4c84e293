// sys: the two steps of DialTcp, apart, so tests can hand them addresses and a lookup of their
// own.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/file.h"
#include "sys/socket_wait.h"

namespace tolvanic::sys {

// A name resolves to at most this many addresses tried; the rest are left out.
inline constexpr size_t kMaxAddresses = 16;
// How long an attempt that neither connects nor fails has before the next address is tried
// beside it (RFC 8305's recommended connection attempt delay).
inline constexpr std::chrono::milliseconds kHeadStart{250};

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// Returns "127.0.0.1:443" or "[::1]:443".
std::string addressText(const Address& address);

// Returns the addresses of host for port in the resolver's order, or the resolver's reason.
using Lookup = std::function<std::expected<std::vector<Address>, std::string>(
    const std::string& host, int port)>;
// The system's resolver (getaddrinfo: /etc/hosts, DNS, whatever nsswitch.conf names).
std::expected<std::vector<Address>, std::string> systemLookup(const std::string& host, int port);

// Returns host's addresses: an IP literal at once, a name through `lookup` on a helper thread
// waited for until the deadline. Fails with "resolve <host>: <reason>", timeout set when the
// deadline passed first.
std::expected<std::vector<Address>, StepFailure> resolveWithin(const std::string& host, int port,
                                                               Deadline deadline,
                                                               const Lookup& lookup = systemLookup);

// Connects to the first address that answers by the deadline, in order: the next attempt starts
// when the ones running have all failed, or when the latest has had its head start. Returns the
// winner's socket; the others are closed.
std::expected<base::UniqueFd, StepFailure> connectFirst(
    std::span<const Address> addresses, Deadline deadline,
    std::chrono::milliseconds head_start = kHeadStart);

}  // namespace tolvanic::sys
