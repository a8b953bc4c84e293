// sys: one kept-alive connection to an origin (directly, or through a proxy: CONNECT for https,
// absolute targets for http) on which exchanges run one at a time, and the process-wide pool of
// idle ones.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/file.h"
#include "sys/http.h"
#include "sys/tls.h"
#include "sys/url.h"
#include "sys/wire.h"

namespace tolvanic::sys {

// Where a connection goes and how: the pool keys connections by it.
struct Route {
  Url origin;
  std::optional<Url> proxy;
  TlsContext tls;  // for https only

  std::string Key() const;
};

// The final answer of one request, or a redirect to follow.
struct Answer {
  int status = 0;
  std::string body{};
  bool truncated = false;
  std::string retry_after{};
  std::optional<std::string> location{};  // set when the answer is a redirect to follow
};

struct ExchangeFailure {
  bool timeout = false;
  bool headers_in = false;  // the final answer's headers had arrived
  std::string reason{};
};

class Connection {
 public:
  explicit Connection(Route route);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one request (method, URL, the caller's headers, body) and reads its answer within the
  // deadline and the request's bounds. 3xx answers with a Location are returned as redirects,
  // their short bodies read past so the connection serves the next hop. A kept-alive
  // connection the server had closed is opened again once.
  std::expected<Answer, ExchangeFailure> Send(const std::string& method, const Url& url,
                                              const HttpRequest& request, Deadline deadline);
  // Returns whether the connection is open and may serve another exchange.
  bool Reusable();
  // Frees the read buffer while the connection waits in the pool (kept when it holds bytes no
  // exchange asked for, which retire the connection when it is taken).
  void ReleaseBuffer() { stream_.ReleaseBuffer(); }
  // Returns whether the connection is still open (as the last exchange left it).
  bool Open() const { return fd_.get() >= 0; }
  const std::string& key() const { return key_; }

 private:
  std::expected<Answer, ExchangeFailure> sendOnce(const std::string& method, const Url& url,
                                                  const HttpRequest& request, Deadline deadline);
  // Reads the answer to the request just sent (head: it was a HEAD request).
  std::expected<Answer, ExchangeFailure> readAnswer(const HttpRequest& request, bool head);
  std::optional<StepFailure> connect(Deadline deadline);
  std::optional<StepFailure> tunnel(Deadline deadline);
  void close(bool graceful);

  Route route_;
  std::string key_;
  base::UniqueFd fd_;
  std::unique_ptr<TlsSession> tls_;
  WireStream stream_;
};

// Returns an idle connection for the route from the process-wide pool, or a new one.
std::unique_ptr<Connection> TakeConnection(const Route& route);
// Gives the connection back to the pool when it may serve again; the pool keeps a few, the most
// recently used.
void ReturnConnection(std::unique_ptr<Connection> connection);

}  // namespace tolvanic::sys
