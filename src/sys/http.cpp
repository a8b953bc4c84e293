#include "sys/http.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"
#include "sys/connection.h"
#include "sys/proxy.h"
#include "sys/tls.h"
#include "sys/url.h"

namespace tolvanic::sys {
namespace {

// Ten requests in all: the first and nine redirects.
constexpr int kMaxRequests = 10;

// Returns the URL with a password in its user part shown as "***", for messages.
std::string redacted(std::string url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.replace(colon + 1, at - colon - 1, "***");
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Returns the error for headers that would smuggle extra lines into the request.
std::optional<std::string> checkHeaders(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return "net/http: invalid header field name " + base::Quote(name);
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      return "net/http: invalid header field value for " + base::Quote(name);
    }
  }
  return std::nullopt;
}

std::string titleCase(std::string_view method) {
  std::string out = base::ToLowerAscii(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// Returns the request a redirect of this status turns `request` into, as browsers do: 301 and
// 302 turn a POST into a GET, 303 turns anything but HEAD into one; the body and its type go.
std::optional<HttpRequest> asGet(int status, const HttpRequest& request) {
  bool to_get = ((status == 301 || status == 302) && request.method == "POST") ||
                (status == 303 && request.method != "HEAD" && request.method != "GET");
  if (!to_get) return std::nullopt;
  HttpRequest get = request;
  get.method = "GET";
  get.body.clear();
  std::erase_if(get.headers, [](const auto& h) {
    return base::EqualFold(h.first, "Content-Type") || base::EqualFold(h.first, "Content-Length");
  });
  return get;
}

}  // namespace

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

base::Result<HttpResponse> Client::Do(const HttpRequest& request) {
  std::string method = request.method.empty() ? "GET" : request.method;
  if (!isToken(method)) return base::Fail("net/http: invalid method " + base::Quote(method));
  auto fail = [&](const std::string& url, const std::string& reason) {
    return base::Fail(titleCase(method) + " " + base::Quote(redacted(url)) + ": " + reason);
  };
  if (auto bad = checkHeaders(request)) return fail(request.url, *bad);

  const Deadline deadline = timeout_.count() > 0 ? std::chrono::steady_clock::now() + timeout_
                                                 : Deadline::max();
  const HttpRequest* hop = &request;
  std::optional<HttpRequest> switched;  // the request after a redirect turned it into a GET
  std::string url_text = request.url;
  for (int sent = 0;; ++sent) {
    std::string scheme = SchemeOf(url_text);
    if (scheme != "http" && scheme != "https") {
      return fail(url_text, "unsupported protocol scheme " + base::Quote(scheme));
    }
    auto url = ParseUrl(url_text);
    if (!url) return fail(url_text, url.error().message());
    auto proxy = ProxyFor(*url);
    if (!proxy) return fail(url_text, proxy.error().message());
    Route route{.origin = *url, .proxy = *proxy, .tls = {}};
    if (url->scheme == "https") {
      auto tls = ClientTlsContext();
      if (!tls) return fail(url_text, tls.error().message());
      route.tls = *tls;
    }

    auto connection = TakeConnection(route);
    std::string hop_method = hop->method.empty() ? "GET" : hop->method;
    auto answer = connection->Send(hop_method, *url, *hop, deadline);
    ReturnConnection(std::move(connection));
    if (!answer) {
      const ExchangeFailure& f = answer.error();
      if (!f.timeout) return fail(url_text, f.reason);
      return fail(url_text, base::Sprintf("timeout after %lld ms %s",
                                          static_cast<long long>(timeout_.count()),
                                          f.headers_in ? "reading body" : "awaiting headers"));
    }
    if (!answer->location) {
      return HttpResponse{.status = answer->status,
                          .body = std::move(answer->body),
                          .truncated = answer->truncated,
                          .retry_after = std::move(answer->retry_after)};
    }
    std::string next = ResolveReference(*url, *answer->location);
    if (sent + 1 >= kMaxRequests) {
      return fail(next, base::Sprintf("stopped after %d redirects", kMaxRequests));
    }
    // Every hop is checked, not only the first: requests carry tokens, which must never travel
    // in plain text once the exchange was secured. A relative location keeps https.
    if (url->scheme == "https" && SchemeOf(next) == "http") {
      return fail(url_text, "refused to follow a redirect from https to http: " +
                                base::Quote(redacted(next)));
    }
    if (auto get = asGet(answer->status, *hop)) {
      switched = std::move(get);
      hop = &*switched;
    }
    url_text = std::move(next);
  }
}

}  // namespace tolvanic::sys
