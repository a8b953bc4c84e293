// sys: which proxy an exchange goes through, from the environment's usual variables.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "sys/url.h"

namespace tolvanic::sys {

// Returns the proxy for the target: HTTPS_PROXY (then https_proxy) for https, HTTP_PROXY (then
// http_proxy) for http, none when the variable is empty, when NO_PROXY (then no_proxy) names the
// host, or when the host is a loopback one. A proxy given without a scheme is http; any scheme
// but http is refused with the reason.
[[nodiscard]] base::Result<std::optional<Url>> ProxyFor(const Url& target);

// Returns whether a NO_PROXY list (commas, optional blanks) names the host: "*" names every host;
// an entry names itself and its subdomains (a leading "." or "*." is dropped, a ":port" ignored);
// an IPv4 entry with "/bits" names the addresses in that block. Loopback hosts (localhost,
// 127.0.0.0/8, ::1) are always named.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

}  // namespace tolvanic::sys
