/*
 * Runs HTTP exchanges over sockets that can outlive a single request. A caller takes a Connection
 * for a Route, sends on it and hands it back; Send dials when nothing is open, writes the request
 * and reads the answer by feeding a ResponseReader from stream_. An answer does not mean the
 * connection is still open: each exchange either leaves it open or closes it, and ReturnConnection
 * goes by Open() to tell which. The idle list is shared by the whole process under its mutex,
 * while a Connection has no lock and belongs to one holder at a time.
 */
#include "sys/connection.h"

#include <netinet/in.h>
#include <nettle/base64.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "sys/dial.h"
#include "sys/inflate.h"
#include "sys/response_reader.h"

namespace tolvanic::sys {
namespace {

// Idle connections kept for reuse: enough for the agent's three loops and the start-up sequence
// to find a warm one; the extra ones a large collection run opens are closed when it ends.
constexpr size_t kMaxIdleConnections = 4;
// The body of an answer settled by its headers (or of a redirect) is drained, to keep the
// connection, only up to this many bytes and for about this long; past either the exchange
// ends, complete, and the connection is closed.
constexpr size_t kSettledDrainBytes = 16 << 10;
constexpr std::chrono::milliseconds kSettledDrainTime{200};
// A body up to this size goes out with the head in one write: a short request is one segment.
constexpr size_t kBodyWithHead = 16 << 10;

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Returns the text with each %XX replaced by its byte; anything else is kept as it is.
std::string percentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both digits inside the text, so a trailing "%4" stays as it is. The pass is
    // single: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Returns the Proxy-Authorization value (Basic) for a proxy URL with a user part, or nothing.
std::optional<std::string> proxyAuthorization(const Route& route) {
  if (!route.proxy || route.proxy->userinfo.empty()) return std::nullopt;
  const std::string& info = route.proxy->userinfo;
  size_t colon = info.find(':');
  // Split before decoding, so a %3A inside the user name stays part of the name. Without a colon
  // the password is empty, but the ":" is still sent, as Basic requires.
  std::string plain = percentDecoded(info.substr(0, colon)) + ":" +
                      (colon == std::string::npos ? "" : percentDecoded(info.substr(colon + 1)));
  // The raw encoder writes no terminating NUL, so the string is sized exactly: the 9 bytes of
  // "user:pass" take 12 characters.
  std::string encoded(BASE64_ENCODE_RAW_LENGTH(plain.size()), '\0');
  ::nettle_base64_encode_raw(encoded.data(), plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()));
  return "Basic " + encoded;
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::EqualFold(h.first, name); });
}

ExchangeFailure streamFailure(const WireStream& stream, bool headers_in) {
  ExchangeFailure failure{.headers_in = headers_in};
  // A stop other than kError is reported as a timeout with no reason text; Client::Do words that
  // message itself, choosing by headers_in.
  if (stream.stop() == WireStream::Stop::kError) {
    failure.reason = stream.reason();
  } else {
    failure.timeout = true;
  }
  return failure;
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

// Two routes with equal keys may share a connection. Plain http through a proxy drops the origin,
// since such a connection can carry requests for different origins. The proxy's user part is kept
// so that credentials don't mix, and the TLS generation so that https connections made under
// another context aren't picked up.
std::string Route::Key() const {
  std::string key =
      origin.scheme == "https" || !proxy ? origin.scheme + "://" + origin.HostPort() : "http";
  if (proxy) key += " via " + proxy->userinfo + "@" + proxy->HostPort();
  if (origin.scheme == "https") key += " trust " + std::to_string(tls.generation);
  return key;
}

// The key is built from route_, not from the moved-from argument; this relies on route_ being
// declared before key_.
Connection::Connection(Route route) : route_(std::move(route)), key_(route_.Key()) {}

Connection::~Connection() { close(true); }

// The TLS session works over the raw descriptor, so it is shut down and dropped before the
// descriptor closes. Calling this on a closed connection does nothing, and stream_ is left alone,
// so its stop and reason can still be read afterwards.
void Connection::close(bool graceful) {
  if (tls_ && graceful) tls_->Shutdown();
  tls_.reset();
  fd_.reset();
}

bool Connection::Reusable() {
  if (!Open()) return false;
  // Anything readable on an idle connection (its end, or bytes nobody asked for) retires it.
  bool alive = !stream_.HasLeftover();
  if (alive && tls_) {
    alive = tls_->Idle();
  } else if (alive) {
    char byte;
    // Only "would block" means a quiet, open peer: 0 is the server's end of stream, and 1 is a
    // byte that belongs to no request.
    ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    alive = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Closed here without a TLS shutdown; the destructor then finds nothing left to do.
  if (!alive) close(false);
  return alive;
}

std::expected<Answer, ExchangeFailure> Connection::Send(const std::string& method, const Url& url,
                                                        const HttpRequest& request,
                                                        Deadline deadline) {
  bool reused = Open();
  auto answer = sendOnce(method, url, request, deadline);
  // A kept-alive connection may have been closed by the server as the request went out.
  if (!answer && reused && !answer.error().timeout && stream_.received() == 0) {
    close(false);
    answer = sendOnce(method, url, request, deadline);
  }
  return answer;
}

std::optional<StepFailure> Connection::connect(Deadline deadline) {
  const Url& peer = route_.proxy ? *route_.proxy : route_.origin;
  auto fd = DialTcp(peer.host, peer.port, deadline);
  if (!fd) return fd.error();
  fd_ = std::move(*fd);
  if (route_.origin.scheme != "https") return std::nullopt;
  if (route_.proxy) {
    if (auto failed = tunnel(deadline)) {
      close(false);
      return failed;
    }
  }
  // The name is the origin's even through a proxy, because the far end of the tunnel is the
  // origin.
  auto tls = route_.tls.client->Handshake(fd_.get(), route_.origin.host, deadline);
  if (!tls) {
    close(false);
    return tls.error();
  }
  tls_ = std::move(*tls);
  return std::nullopt;
}

// Asks the proxy for a tunnel to the origin; returns why when it gives none.
std::optional<StepFailure> Connection::tunnel(Deadline deadline) {
  std::string target = route_.origin.HostPort();
  std::vector<std::pair<std::string, std::string>> headers = {{"Host", target}};
  if (auto auth = proxyAuthorization(route_)) headers.emplace_back("Proxy-Authorization", *auth);
  // No TLS session yet: CONNECT goes to the proxy in the clear. sendOnce starts the stream again
  // with the session for the request itself.
  stream_.Start(fd_.get(), nullptr, deadline);
  ResponseReader reader(/*no_body=*/true);
  bool sent = stream_.Write(RequestHead("CONNECT", target, std::move(headers)));
  while (sent && reader.phase() == ResponseReader::Phase::kHead) {
    std::string_view bytes = stream_.Peek();
    if (bytes.empty()) {
      if (stream_.stop() != WireStream::Stop::kEof) break;
      reader.End();
    }
    stream_.Consume(reader.Feed(bytes).used);
  }
  // Still in the head means that the write failed or the stream stopped before the proxy's headers
  // were complete.
  if (reader.phase() == ResponseReader::Phase::kHead) {
    bool timeout = stream_.stop() == WireStream::Stop::kTimeout;
    std::string why = timeout                    ? "timed out"
                      : stream_.reason().empty() ? "connection closed"
                                                 : stream_.reason();
    return StepFailure{.timeout = timeout, .reason = "proxy CONNECT: " + why};
  }
  if (reader.phase() == ResponseReader::Phase::kFailed) {
    return StepFailure{.reason = "proxy CONNECT: " + reader.error()};
  }
  if (reader.head().status / 100 != 2) {
    return StepFailure{.reason = "proxy refused the tunnel: " +
                                 base::Quote(reader.head().status_line.substr(0, 128))};
  }
  // The handshake gets only the descriptor, so bytes already in the stream's buffer would never
  // reach it.
  if (stream_.HasLeftover()) {
    return StepFailure{.reason = "proxy sent bytes after its CONNECT answer"};
  }
  return std::nullopt;
}

std::expected<Answer, ExchangeFailure> Connection::sendOnce(const std::string& method,
                                                            const Url& url,
                                                            const HttpRequest& request,
                                                            Deadline deadline) {
  if (!Open()) {
    if (auto failed = connect(deadline)) {
      return std::unexpected(ExchangeFailure{.timeout = failed->timeout, .reason = failed->reason});
    }
  }
  // A copy, because the request is the caller's and may be sent again on a retry or the next hop.
  // Headers the caller set take precedence over the defaults below.
  auto headers = request.headers;
  if (!hasHeader(headers, "Host")) headers.emplace_back("Host", url.Authority());
  if (!hasHeader(headers, "Accept-Encoding")) headers.emplace_back("Accept-Encoding", "gzip");
  // For https the proxy's credentials went out with CONNECT; adding them here would hand them to
  // the origin.
  if (url.scheme == "http") {
    if (auto auth = proxyAuthorization(route_)) headers.emplace_back("Proxy-Authorization", *auth);
  }
  std::string_view body = method == "HEAD" ? std::string_view() : request.body;
  if (!hasHeader(headers, "Content-Length")) {
    // An empty POST, PUT or PATCH states a length of 0, so the server need not guess whether a
    // body follows; other methods with no body send no length.
    if (!body.empty()) {
      headers.emplace_back("Content-Length", std::to_string(body.size()));
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      headers.emplace_back("Content-Length", "0");
    }
  }
  // Through a proxy, plain http names the whole URL in the request line.
  std::string head = RequestHead(
      method, route_.proxy && url.scheme == "http" ? url.String() : url.target, std::move(headers));

  stream_.Start(fd_.get(), tls_.get(), deadline);
  bool sent;
  if (body.size() <= kBodyWithHead) {
    head.append(body);
    sent = stream_.Write(head);
  } else {
    sent = stream_.Write(head) && stream_.Write(body);
  }
  // The request may be partly written, so nothing else can follow it on this connection.
  if (!sent) {
    close(false);
    return std::unexpected(streamFailure(stream_, false));
  }
  auto answer = readAnswer(request, method == "HEAD");
  // Closing here for every failure lets readAnswer return errors without cleaning up.
  if (!answer) close(false);
  return answer;
}

std::expected<Answer, ExchangeFailure> Connection::readAnswer(const HttpRequest& request,
                                                              bool head) {
  ResponseReader reader(head);
  using Phase = ResponseReader::Phase;
  // Feeds the reader until it leaves `phase`; returns false when the stream failed first.
  auto readWhile = [&](Phase phase, const auto& onBody) {
    while (reader.phase() == phase) {
      std::string_view bytes = stream_.Peek();
      if (bytes.empty()) {
        // End of stream is not a failure yet: the reader decides whether the answer was complete,
        // and callers check for kFailed.
        if (stream_.stop() != WireStream::Stop::kEof) return false;
        reader.End();
        return true;
      }
      auto step = reader.Feed(bytes);
      stream_.Consume(step.used);
      // A callback that wants no more also yields true, with the phase unchanged; callers tell by
      // the variables their callback set.
      if (!step.body.empty() && !onBody(step.body)) return true;
    }
    return true;
  };
  auto noBody = [](std::string_view) { return true; };
  if (!readWhile(Phase::kHead, noBody)) return std::unexpected(streamFailure(stream_, false));
  if (reader.phase() == Phase::kFailed) {
    return std::unexpected(ExchangeFailure{.reason = reader.error()});
  }

  const ResponseHead& got = reader.head();
  Answer answer{.status = got.status, .retry_after = got.retry_after};
  const auto& settling = request.settled_by_headers;
  // A redirect status with a missing or empty Location is handled as an ordinary answer.
  bool redirect = isFollowedRedirect(got.status) && got.location && !got.location->empty();
  if (redirect) answer.location = *got.location;
  if (!redirect && request.headers_only) {
    if (!reader.Reusable()) close(true);  // its body is not read
    return answer;
  }
  if (redirect || std::find(settling.begin(), settling.end(), got.status) != settling.end()) {
    // Complete already: the body is read past only while it comes at once, to keep the
    // connection.
    stream_.DrainUntil(std::chrono::steady_clock::now() + kSettledDrainTime);
    size_t drained = 0;
    bool kept = readWhile(Phase::kBody, [&](std::string_view bytes) {
      drained += bytes.size();
      return drained <= kSettledDrainBytes;
    });
    // kept is false only when the stream failed, for instance when the drain time ran out; passing
    // the byte limit leaves it true. The answer is returned either way, and only the connection is
    // given up.
    if (!kept || !reader.Reusable()) close(kept);
    return answer;
  }

  // With a body_cap of 1000000 and an error_body_cap of 4096, a 500 is cut at 4096 bytes and a 200
  // at 1000000.
  size_t cap =
      got.status >= 400 ? std::min(request.body_cap, request.error_body_cap) : request.body_cap;
  std::optional<Inflater> inflater;
  const std::string& encoding = got.content_encoding;
  if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
    inflater.emplace();
  } else if (!encoding.empty() && encoding != "identity") {
    return std::unexpected(ExchangeFailure{
        .headers_in = true, .reason = "unsupported Content-Encoding " + base::Quote(encoding)});
  }
  std::optional<base::Error> decode_error;
  // Tells an empty body from a cut one: an answer labelled gzip that carries no bytes is accepted,
  // though the inflater never reached its end.
  bool compressed_in = false;
  bool read = readWhile(Phase::kBody, [&](std::string_view bytes) {
    if (inflater) {
      compressed_in = true;
      auto fitted = inflater->Feed(bytes, answer.body, cap);
      if (!fitted) decode_error = fitted.error();
      // A value of false means the cap was reached, which is a truncation; an error is kept apart
      // in decode_error.
      answer.truncated = fitted && !*fitted;
      return fitted && *fitted;
    }
    // The min keeps the unsigned subtraction from wrapping. With a cap of 10 and 8 bytes held, 5
    // more give a room of 2: two are appended and the answer is truncated, whereas exactly 2 more
    // would fit.
    size_t room = cap - std::min(answer.body.size(), cap);
    answer.body.append(bytes.substr(0, room));
    answer.truncated = bytes.size() > room;
    return !answer.truncated;
  });
  if (!read) return std::unexpected(streamFailure(stream_, true));
  if (decode_error)
    return std::unexpected(ExchangeFailure{.headers_in = true, .reason = decode_error->message()});
  if (answer.truncated) {
    close(false);  // the rest of the body is not read
    return answer;
  }
  if (reader.phase() == Phase::kFailed) {
    return std::unexpected(ExchangeFailure{.headers_in = true, .reason = reader.error()});
  }
  // The HTTP body can be complete while the compressed data inside it stops short.
  if (inflater && compressed_in && !inflater->Ended()) {
    return std::unexpected(
        ExchangeFailure{.headers_in = true, .reason = "invalid gzip data in the answer"});
  }
  if (!reader.Reusable()) close(true);
  return answer;
}

std::unique_ptr<Connection> TakeConnection(const Route& route) {
  std::string key = route.Key();
  std::unique_ptr<Connection> found;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    // Searched from the back, so the most recently used match is taken.
    for (auto it = p.idle.rbegin(); it != p.idle.rend(); ++it) {
      if ((*it)->key() == key) {
        found = std::move(*it);
        // A reverse iterator's base() is one past its element, so the next one's base() points at
        // the element itself.
        p.idle.erase(std::next(it).base());
        break;
      }
    }
  }
  // Checked after the lock is released, as it touches the socket. A dead match is dropped without
  // trying another; the new connection dials on its first Send.
  if (found && found->Reusable()) return found;
  return std::make_unique<Connection>(route);
}

void ReturnConnection(std::unique_ptr<Connection> connection) {
  if (!connection->Open()) return;
  connection->ReleaseBuffer();
  // Declared before the lock, so it is destroyed after the unlock: closing may run a TLS shutdown,
  // which would otherwise hold up other threads.
  std::unique_ptr<Connection> oldest;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.idle.push_back(std::move(connection));
  // One is added per call, so removing one is enough to hold the limit; the front is the least
  // recently used.
  if (p.idle.size() > kMaxIdleConnections) {
    oldest = std::move(p.idle.front());
    p.idle.erase(p.idle.begin());
  }
}

}  // namespace tolvanic::sys
