// sys: the HTTP(S) client. TLS verified against one process-wide trust store, proxies from the
// environment, gzip, redirects up to 10 requests in all (never from https to http), no cookies,
// and a process-wide pool of kept-alive connections that later exchanges reuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvanic::sys {

// Response bodies are read up to this cap; a longer body is cut and marked truncated.
inline constexpr size_t kDefaultBodyCap = 16 << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Stop once the final response's headers are in; the body is never read.
  bool headers_only = false;
  // Final statuses that settle the exchange once their headers are in (a post's success): the
  // response is complete without its body, which is read and dropped only while it comes at
  // once (so the connection stays usable), never waited for.
  std::vector<int> settled_by_headers{};
  size_t body_cap = kDefaultBodyCap;
  // The body of an answer with a status of 400 or more is read only this far (never past
  // body_cap): such a body is only quoted, so a huge one costs neither time nor memory.
  size_t error_body_cap = kDefaultBodyCap;
};

struct HttpResponse {
  int status = 0;
  std::string body{};
  bool truncated = false;  // the body was longer than the request's body_cap
  std::string retry_after{};  // the answer's Retry-After header as sent, empty when absent
};

// One client per exchange. Do is the seam tests replace with a scripted fake.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request; returns the response, or the error when no response came (name
  // resolution, connection, TLS, the time limit, too many redirects, a redirect from https to
  // http, which is never followed). Messages read like
  // Post "http://host/path": connection refused.
  virtual base::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// The real client. Thread-safe to create from any thread; each object is used by one. A
// timeout of zero or less means no limit. Error messages for the limit contain "timeout".
class Client : public HttpClient {
 public:
  // timeout: the overall limit of one exchange (connect, TLS, redirects, response), held even
  // against a server that sends one byte at a time. Name resolution is not bounded by it.
  explicit Client(std::chrono::milliseconds timeout);
  base::Result<HttpResponse> Do(const HttpRequest& request) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tolvanic::sys
