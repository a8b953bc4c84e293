/*
 * Splits an absolute URL into the parts of a Url, puts them back together as text, and turns a
 * redirect's reference into an absolute URL. ParseUrl cuts from the outside in: scheme, fragment,
 * target, user part, then host and port. The host is stored without brackets, and bracketed()
 * restores them on output. ResolveReference relies on what ParseUrl ensures, above all a target
 * that begins with '/', and returns plain text that ParseUrl can split in turn.
 */
#include "sys/url.h"

#include <algorithm>

#include "base/text.h"

namespace tolvanic::sys {
namespace {

int defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  // Any other scheme parses with port 0 unless the URL gives one, and Authority() then leaves the
  // port out, since 0 equals this default.
  return 0;
}

// Blanks, control bytes and DEL never belong in a URL sent on the wire.
bool hasForbidden(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes; the
    // cast keeps UTF-8 text acceptable.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Returns the length of the scheme at the start of text ("" when there is none).
size_t schemeLength(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() && (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                             text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  // Without the colon the run is no scheme: "img/a:b" stops at '/' and gives 0, while
  // "localhost:80" gives 9 and is refused by ParseUrl for lacking "://".
  return i < text.size() && text[i] == ':' ? i : 0;
}

std::string bracketed(const std::string& host) {
  // A colon in the host can only mean an IPv6 literal, because ParseUrl refuses one in an
  // unbracketed host.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Removes "." and ".." segments from an absolute path.
std::string removeDots(std::string_view path) {
  // Works as a stack of segments, where ".." pops one and is ignored at the root. The path must
  // start with '/', as its first character is dropped unseen. "/a/b/../c" leaves a and c, giving
  // "/a/c".
  std::vector<std::string_view> out;
  auto parts = base::Split(path.substr(1), '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    if (parts[i] == ".") {
      if (last) out.push_back("");
    } else if (parts[i] == "..") {
      if (!out.empty()) out.pop_back();
      // A final "." or ".." names a directory, so an empty segment keeps the trailing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (last) out.push_back("");
    } else {
      out.push_back(parts[i]);
    }
  }
  std::string joined;
  for (auto part : out) joined.append("/").append(part);
  return joined.empty() ? "/" : joined;
}

}  // namespace

std::string SchemeOf(std::string_view text) {
  return base::ToLowerAscii(text.substr(0, schemeLength(text)));
}

std::string Url::Authority() const {
  std::string out = bracketed(host);
  // Appended in place: GCC 12 at -O3 mistakes `":" + std::string` for an overlapping copy.
  if (port != defaultPort(scheme)) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

std::string Url::HostPort() const { return bracketed(host) + ":" + std::to_string(port); }

std::string Url::String() const { return scheme + "://" + Authority() + target; }

base::Result<Url> ParseUrl(std::string_view text) {
  size_t scheme_len = schemeLength(text);
  if (scheme_len == 0 || text.substr(scheme_len, 3) != "://") return base::Fail("bad scheme");
  Url url;
  url.scheme = SchemeOf(text);
  std::string_view rest = text.substr(scheme_len + 3);

  // The fragment goes first, so that a '/', '?' or '@' inside it cannot be taken for a delimiter
  // below.
  size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) {
    if (hasForbidden(rest.substr(fragment + 1))) return base::Fail("bad fragment");
    rest = rest.substr(0, fragment);
  }
  size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = rest.substr(authority_end);
  size_t query = target.find('?');
  if (hasForbidden(target.substr(0, query))) return base::Fail("bad path");
  if (query != std::string_view::npos && hasForbidden(target.substr(query))) {
    return base::Fail("bad query");
  }
  // A request line needs a path, so "?q=1" becomes "/?q=1" and an empty target "/".
  url.target = target.empty() || target[0] == '?' ? "/" + std::string(target) : target;

  // The last '@' divides, so "a@b@host" has the user part "a@b". The target is already cut off, so
  // an '@' in a path does not count.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled apart because the address has colons of its own: "[::1]:8080" gives host
  // "::1" and port "8080".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("bad hostname");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return base::Fail("bad hostname");
    if (!after.empty()) port = after.substr(1);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return base::Fail("bad hostname");
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::Fail("no host part in the url");
  // A bracketed host has passed its stricter check above. Refusing ':' here catches "a:b:80",
  // whose split at the last colon leaves "a:b".
  if (!authority.starts_with('[') &&
      (hasForbidden(host) || host.find_first_of("<>\"{}|\\^`[]:@") != std::string_view::npos)) {
    return base::Fail("bad hostname");
  }
  url.host = base::ToLowerAscii(host);
  url.port = defaultPort(url.scheme);
  // An empty port, as in "host:", keeps the scheme's default.
  if (!port.empty()) {
    // Five digits at most keep std::stoi within int; 99999 still gets through and is refused by
    // the range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return base::Fail("bad port number");
    }
    url.port = std::stoi(std::string(port));
    if (url.port == 0 || url.port > 65535) return base::Fail("bad port number");
  }
  return url;
}

std::string ResolveReference(const Url& base, std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  // An absolute reference is returned as it stands, its dot segments included.
  if (schemeLength(reference) != 0) return std::string(reference);
  std::string origin = base.scheme + "://" + base.Authority();
  // Must be tested before the single '/', which would take the host for a path.
  if (reference.starts_with("//")) return base.scheme + ":" + std::string(reference);
  if (reference.starts_with('/')) {
    // Only the path goes through removeDots; dots and slashes in a query are data.
    size_t query = reference.find('?');
    return origin + removeDots(reference.substr(0, query)) +
           std::string(query == std::string_view::npos ? "" : reference.substr(query));
  }
  std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  // Also reached by a reference that was only a fragment; unlike the cases below, it keeps the
  // base's query.
  if (reference.empty()) return origin + base.target;
  if (reference.starts_with('?')) return origin + std::string(base_path) + std::string(reference);
  // Everything after the last '/' is replaced: "../c" against "/a/b?x=1" makes "/a/../c", which
  // becomes "/c".
  std::string dir(base_path.substr(0, base_path.rfind('/') + 1));
  size_t query = reference.find('?');
  return origin + removeDots(dir + std::string(reference.substr(0, query))) +
         std::string(query == std::string_view::npos ? "" : reference.substr(query));
}

}  // namespace tolvanic::sys
