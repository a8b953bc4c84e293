// sys: absolute http(s) URLs as the HTTP client sends them, and the references a redirect gives.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvanic::sys {

// An absolute URL split into what an exchange needs; the fragment is dropped.
struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // "user:password" before '@', or ""
  std::string host;      // lower case; an IPv6 literal without its brackets
  int port = 0;          // the given port, else the scheme's default (80, 443, else 0)
  std::string target;    // path and query as sent in the request line, "/" when empty

  // Returns "host" or "host:port" (brackets around IPv6), the port left out when it is the
  // scheme's default: the Host header's value.
  std::string Authority() const;
  // Returns "host:port" always (brackets around IPv6): a CONNECT target or a pool key.
  std::string HostPort() const;
  // Returns the URL as text, without its user part.
  std::string String() const;
};

// Returns the scheme the text starts with, in lower case, or "" when it starts with none (a
// letter, then letters, digits, '+', '-' or '.', then ':').
std::string SchemeOf(std::string_view text);

// Parses an absolute URL with "//" after its scheme. Returns the reason it is malformed, as
// one of "bad scheme", "no host part in the url", "bad hostname", "bad port number",
// "bad path", "bad query", "bad fragment": blanks and control bytes are refused everywhere.
[[nodiscard]] base::Result<Url> ParseUrl(std::string_view text);

// Returns the absolute URL a reference (a Location header) names from `base`: absolute,
// scheme-relative ("//host/x"), absolute-path, query-only or relative to base's directory.
std::string ResolveReference(const Url& base, std::string_view reference);

}  // namespace tolvanic::sys
