#include "sys/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "base/file.h"
#include "base/text.h"

namespace tolvanic::sys {
namespace {

// Idle connections kept for reuse: enough for the agent's three loops and the start-up sequence
// to find a warm one; the extra ones a large collection run opens are closed when it ends.
constexpr size_t kMaxIdleConnections = 4;
// The body of an answer settled by its headers is drained, to keep the connection, only up to
// this many bytes and for about this long; past either the exchange ends, complete.
constexpr size_t kSettledDrainBytes = 16 << 10;
constexpr std::chrono::milliseconds kSettledDrainTime{200};

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<base::UniqueFd, StepFailure> dialTcp(const std::string& host, int port,
                                                   Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return std::unexpected(StepFailure{.reason = "could not resolve host: " + host});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  int last_error = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                               a->ai_protocol));
    if (fd.get() < 0) {
      last_error = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = errno;
        continue;
      }
      int ready = WaitFor(fd.get(), POLLOUT, deadline);
      if (ready == 0) return std::unexpected(StepFailure{.timeout = true});
      int err = 0;
      socklen_t len = sizeof(err);
      if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last_error = err;
        continue;
      }
    }
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
  }
  return std::unexpected(StepFailure{.reason = base::ErrnoText(last_error)});
}

// Returns the Proxy-Authorization header for a proxy URL with a user part, or nothing.
std::optional<std::pair<std::string, std::string>> proxyAuthorization(const Route& route) {
  if (!route.proxy || route.proxy->userinfo.empty()) return std::nullopt;
  const std::string& info = route.proxy->userinfo;
  size_t colon = info.find(':');
  std::string user = httplib::detail::decode_url(info.substr(0, colon), false);
  std::string password =
      colon == std::string::npos ? "" : httplib::detail::decode_url(info.substr(colon + 1), false);
  return httplib::make_basic_authentication_header(user, password, /*is_proxy=*/true);
}

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;  // the most recently used last
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

std::string Route::Key() const {
  std::string key = origin.scheme == "https" || !proxy ? origin.scheme + "://" + origin.HostPort()
                                                       : "http";
  if (proxy) key += " via " + proxy->userinfo + "@" + proxy->HostPort();
  if (origin.scheme == "https") key += " trust " + std::to_string(tls.generation);
  return key;
}

Connection::Connection(Route route)
    : ClientImpl(route.origin.host, route.origin.port), route_(std::move(route)), key_(route_.Key()) {
  set_keep_alive(true);
  set_url_encode(false);
  set_follow_location(false);
  set_decompress(true);
}

Connection::~Connection() { close(); }

void Connection::close() {
  std::lock_guard lock(socket_mutex_);
  shutdown_ssl(socket_, true);
  shutdown_socket(socket_);
  close_socket(socket_);
}

bool Connection::Reusable() {
  std::lock_guard lock(socket_mutex_);
  if (!socket_.is_open()) return false;
  // Anything readable on an idle connection (its end, or bytes nobody asked for) retires it.
  bool alive = !stream_.HasLeftover();
  char byte;
  if (alive && ssl_) {
    ERR_clear_error();
    SigpipeBlock block;
    int n = SSL_peek(ssl_.get(), &byte, 1);
    alive = n <= 0 && SSL_get_error(ssl_.get(), n) == SSL_ERROR_WANT_READ;
  } else if (alive) {
    ssize_t n = ::recv(socket_.sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    alive = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  if (!alive) {
    shutdown_ssl(socket_, false);
    shutdown_socket(socket_);
    close_socket(socket_);
  }
  return alive;
}

std::expected<Answer, ExchangeFailure> Connection::Send(const std::string& method, const Url& url,
                                                        const HttpRequest& request,
                                                        Deadline deadline) {
  bool reused = is_socket_open() != 0;
  auto answer = sendOnce(method, url, request, deadline);
  // A kept-alive connection may have been closed by the server as the request went out.
  if (!answer && reused && !connect_failure_ && !answer.error().timeout &&
      stream_.received() == 0) {
    answer = sendOnce(method, url, request, deadline);
  }
  return answer;
}

std::expected<Answer, ExchangeFailure> Connection::sendOnce(const std::string& method,
                                                            const Url& url,
                                                            const HttpRequest& request,
                                                            Deadline deadline) {
  deadline_ = deadline;
  connect_failure_.reset();
  httplib::Request req;
  req.method = method;
  // Through a proxy, plain http names the whole URL in the request line.
  req.path = route_.proxy && url.scheme == "http" ? url.String() : url.target;
  for (const auto& [name, value] : request.headers) req.headers.emplace(name, value);
  if (!req.has_header("Host")) req.headers.emplace("Host", url.Authority());
  if (!req.has_header("Accept-Encoding")) req.headers.emplace("Accept-Encoding", "gzip");
  if (url.scheme == "http") {
    if (auto auth = proxyAuthorization(route_)) req.headers.insert(*auth);
  }
  if (method != "HEAD") req.body = request.body;

  // What the library adds by itself, unasked, is not sent.
  std::vector<std::string> drop;
  if (!req.has_header("Accept")) drop.push_back("Accept: */*");
  if (!req.has_header("User-Agent")) drop.push_back("User-Agent: cpp-httplib/" CPPHTTPLIB_VERSION);
  if (!req.has_header("Content-Type")) drop.push_back("Content-Type: text/plain");
  drop_lines_ = std::move(drop);

  Answer answer;
  bool headers_in = false;
  bool ended = false;  // we ended the exchange on purpose, complete
  bool settled = false;
  size_t drained = 0;
  req.response_handler = [&](const httplib::Response& res) {
    headers_in = true;
    answer.status = res.status;
    answer.retry_after = res.get_header_value("Retry-After");
    std::string location = res.get_header_value("Location");
    if (isFollowedRedirect(res.status) && !location.empty()) {
      answer.location = std::move(location);
      ended = true;
      return false;  // its body is not ours
    }
    if (request.headers_only) {
      ended = true;
      return false;
    }
    const auto& settling = request.settled_by_headers;
    if (std::find(settling.begin(), settling.end(), res.status) != settling.end()) {
      settled = true;
      stream_.DrainUntil(std::chrono::steady_clock::now() + kSettledDrainTime);
    }
    return true;
  };
  req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    if (settled) {
      drained += size;
      ended = drained > kSettledDrainBytes;
      return !ended;  // more than a short answer: the rest is not worth reading
    }
    size_t cap = answer.status >= 400 ? std::min(request.body_cap, request.error_body_cap)
                                      : request.body_cap;
    size_t room = cap - std::min(answer.body.size(), cap);
    answer.body.append(data, std::min(size, room));
    if (size <= room) return true;
    answer.truncated = true;
    ended = true;
    return false;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool ok = send(req, res, error);
  // A settled answer is complete whatever becomes of its body.
  if (ok || ended || settled) {
    if (!headers_in) answer.status = res.status;
    return answer;
  }
  ExchangeFailure failure{.headers_in = headers_in};
  if (connect_failure_) {
    failure.timeout = connect_failure_->timeout;
    failure.reason = connect_failure_->reason;
    return std::unexpected(failure);
  }
  switch (stream_.stop()) {
    case WireStream::Stop::kTimeout:
    case WireStream::Stop::kDrainEnded:
      failure.timeout = true;
      break;
    case WireStream::Stop::kError:
      failure.reason = stream_.reason();
      break;
    case WireStream::Stop::kEof:
      failure.reason = stream_.received() == 0 ? "empty reply from server"
                                               : "connection closed before the answer was complete";
      break;
    case WireStream::Stop::kNone:
      failure.reason = error == httplib::Error::Compression ? "invalid gzip data in the answer"
                       : error == httplib::Error::Read      ? "malformed HTTP answer"
                                                       : base::ToLowerAscii(httplib::to_string(error));
      break;
  }
  return std::unexpected(failure);
}

bool Connection::create_and_connect_socket(Socket& socket, httplib::Error& error) {
  const Url& peer = route_.proxy ? *route_.proxy : route_.origin;
  auto fd = dialTcp(peer.host, peer.port, deadline_);
  if (!fd) {
    connect_failure_ = fd.error();
    error = httplib::Error::Connection;
    return false;
  }
  if (route_.origin.scheme == "https") {
    if (route_.proxy && !tunnel(fd->get())) {
      error = httplib::Error::Connection;
      return false;
    }
    auto ssl = Handshake(route_.tls.ctx.get(), fd->get(), route_.origin.host, deadline_);
    if (!ssl) {
      connect_failure_ = ssl.error();
      error = httplib::Error::SSLConnection;
      return false;
    }
    ssl_ = std::move(*ssl);
  }
  socket.sock = fd->release();
  return true;
}

// Asks the proxy for a tunnel to the origin; records why when it gives none.
bool Connection::tunnel(int fd) {
  std::string target = route_.origin.HostPort();
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (auto auth = proxyAuthorization(route_)) head += auth->first + ": " + auth->second + "\r\n";
  head += "\r\n";
  stream_.Start(fd, nullptr, deadline_, {});
  std::string status_line;
  bool first_line = true;
  bool ok = stream_.write(head.data(), head.size()) >= 0;
  while (ok && stream_.in_head()) {
    char c = 0;
    ok = stream_.read(&c, 1) == 1;
    if (c == '\n') first_line = false;
    if (ok && first_line && c != '\r' && status_line.size() < 128) status_line.push_back(c);
  }
  if (!ok) {
    bool timeout = stream_.stop() == WireStream::Stop::kTimeout;
    std::string why = stream_.reason().empty() ? "connection closed" : stream_.reason();
    connect_failure_ = StepFailure{.timeout = timeout, .reason = "proxy CONNECT: " + why};
    return false;
  }
  auto fields = base::Fields(status_line);
  if (fields.size() < 2 || !fields[0].starts_with("HTTP/1.") || !fields[1].starts_with('2') ||
      fields[1].size() != 3) {
    connect_failure_ = StepFailure{.reason = "proxy refused the tunnel: " + base::Quote(status_line)};
    return false;
  }
  if (stream_.HasLeftover()) {
    connect_failure_ = StepFailure{.reason = "proxy sent bytes after its CONNECT answer"};
    return false;
  }
  return true;
}

bool Connection::process_socket(const Socket& socket,
                                std::function<bool(httplib::Stream& strm)> callback) {
  stream_.Start(socket.sock, ssl_.get(), deadline_, drop_lines_);
  return callback(stream_);
}

void Connection::shutdown_ssl(Socket&, bool shutdown_gracefully) {
  if (!ssl_) return;
  if (shutdown_gracefully) {
    ERR_clear_error();
    SigpipeBlock block;
    SSL_shutdown(ssl_.get());  // close_notify, not waiting for the peer's
  }
  ssl_.reset();
}

std::unique_ptr<Connection> TakeConnection(const Route& route) {
  std::string key = route.Key();
  std::unique_ptr<Connection> found;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    for (auto it = p.idle.rbegin(); it != p.idle.rend(); ++it) {
      if ((*it)->key() == key) {
        found = std::move(*it);
        p.idle.erase(std::next(it).base());
        break;
      }
    }
  }
  if (found && found->Reusable()) return found;
  return std::make_unique<Connection>(route);
}

void ReturnConnection(std::unique_ptr<Connection> connection) {
  if (!connection->Open()) return;
  std::unique_ptr<Connection> oldest;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.idle.push_back(std::move(connection));
  if (p.idle.size() > kMaxIdleConnections) {
    oldest = std::move(p.idle.front());
    p.idle.erase(p.idle.begin());
  }
}

}  // namespace tolvanic::sys
