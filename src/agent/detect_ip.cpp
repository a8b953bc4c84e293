/*
 * Walks the system's interface list once and reduces it to a single IPv4 text, falling back to
 * loopback when the list cannot be read or offers nothing else.
 */
#include "agent/detect_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace tolvanic::agent {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Returns the IPv4 address (network order) of a 4-byte or v4-mapped IPv6 address.
bool ipv4Form(const sockaddr* addr, in_addr& out) {
  if (addr->sa_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    return true;
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    // The last 4 of the 16 bytes hold the IPv4 address, already in network order.
    std::memcpy(&out, &a6.s6_addr[12], 4);
    return true;
  }
  return false;
}

}  // namespace

std::string pickIPv4(const ifaddrs* list) {
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    in_addr v4{};
    if (it->ifa_addr == nullptr || !ipv4Form(it->ifa_addr, v4)) continue;
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) return text;
  }
  return kLoopback;
}

std::string detectIP() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return kLoopback;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  return pickIPv4(list.get());
}

}  // namespace tolvanic::agent
