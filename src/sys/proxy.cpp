/*
 * Picks the proxy for one exchange: the target's scheme chooses the environment variable, the
 * exclusion list or a loopback host may cancel it, and what remains is parsed and must be plain
 * http. The host is tested against the list one entry at a time, with address blocks compared as
 * 32-bit numbers and other entries as text. Nothing is cached, so the environment is read again on
 * each call.
 */
#include "sys/proxy.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <string>

#include "base/text.h"

namespace tolvanic::sys {
namespace {

// A variable set to the empty string counts as unset, so the lower-case name is still tried.
std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = ::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// Returns the IPv4 address in host order, or nothing when text is not one.
std::optional<uint32_t> ipv4(std::string_view text) {
  in_addr addr{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

bool isLoopback(std::string_view host) {
  if (base::EqualFold(host, "localhost") || host == "::1") return true;
  auto v4 = ipv4(host);
  return v4 && (*v4 >> 24) == 127;
}

bool entryMatches(std::string_view entry, std::string_view host) {
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = ipv4(entry.substr(0, slash));
    auto addr = ipv4(host);
    std::string_view bits_text = entry.substr(slash + 1);
    if (!net || !addr || bits_text.empty() || bits_text.size() > 2 ||
        bits_text.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    // At most two digits get here, so stoi cannot throw.
    int bits = std::stoi(std::string(bits_text));
    if (bits > 32) return false;
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly; /8 shifts by 24
    // and gives 0xFF000000.
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (*net & mask) == (*addr & mask);
  }
  if (entry.starts_with('[')) {
    entry = entry.substr(1, entry.find(']') - 1);
  } else if (size_t colon = entry.rfind(':');
             colon != std::string_view::npos && entry.find(':') == colon) {
    entry = entry.substr(0, colon);  // host:port; an IPv6 literal has several colons
  }
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (base::EqualFold(entry, host)) return true;
  // The dot before the suffix keeps the match on a label boundary: example.com takes a.example.com
  // but not badexample.com.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         base::EqualFold(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

bool NoProxyMatches(std::string_view no_proxy, std::string_view host) {
  if (isLoopback(host) || base::TrimSpace(no_proxy) == "*") return true;
  for (auto entry : base::Split(no_proxy, ',')) {
    if (entryMatches(base::TrimSpace(entry), host)) return true;
  }
  return false;
}

base::Result<std::optional<Url>> ProxyFor(const Url& target) {
  std::string proxy = target.scheme == "https" ? envFirst("HTTPS_PROXY", "https_proxy")
                                               : envFirst("HTTP_PROXY", "http_proxy");
  // The exclusion comes before the parsing, so a malformed proxy value is no error for an excluded
  // host.
  if (proxy.empty() || NoProxyMatches(envFirst("NO_PROXY", "no_proxy"), target.host)) {
    return std::nullopt;
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto url = ParseUrl(proxy);
  if (!url) return base::Fail("invalid proxy URL: " + url.error().message());
  if (url->scheme != "http") {
    return base::Fail("unsupported proxy scheme " + base::Quote(url->scheme));
  }
  if (url->port == 0) url->port = 80;
  return *url;
}

}  // namespace tolvanic::sys
