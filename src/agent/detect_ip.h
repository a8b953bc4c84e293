// agent: the host address sent at registration: the first non-loopback IPv4 address of the
// system's interfaces.
#pragma once

#include <ifaddrs.h>

#include <string>

namespace tolvanic::agent {

// Returns the dotted form of the first address in the list, in list order, that has an IPv4
// form (4 bytes, or IPv6 ::ffff:a.b.c.d) and is not loopback; interfaces that are down and
// link-local addresses count. Returns "127.0.0.1" when there is none.
std::string pickIPv4(const ifaddrs* list);

// Returns pickIPv4 over getifaddrs(), or "127.0.0.1" when the list cannot be read.
std::string detectIP();

}  // namespace tolvanic::agent
