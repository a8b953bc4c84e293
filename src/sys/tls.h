// sys: the client side of TLS as the agent sees it: a verifying client shared by every
// connection with the same trust settings, and sessions over connected sockets. The OpenSSL
// code behind it lives in a module of its own (tls_module.h), loaded at the first https://
// exchange, so an agent speaking plain HTTP never maps OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "sys/socket_wait.h"

namespace tolvanic::sys {

// What one read or write on a session came to.
struct TlsIo {
  enum class Status { kDone, kWantRead, kWantWrite, kClosed, kSystemError, kError };
  Status status = Status::kDone;
  size_t bytes = 0;      // kDone: how many
  int error = 0;         // kSystemError: the errno
  std::string reason{};  // kError: OpenSSL's reason, when it gave one
};

// One TLS session over a connected non-blocking socket it does not own.
class TlsSession {
 public:
  virtual ~TlsSession() = default;
  // Reads up to `size` bytes; kClosed when the peer ended the session.
  virtual TlsIo Read(char* buf, size_t size) = 0;
  // Writes up to `size` bytes, some of them when kDone.
  virtual TlsIo Write(const char* data, size_t size) = 0;
  // Returns whether the idle session may serve again: nothing arrived and the peer has not
  // closed.
  virtual bool Idle() = 0;
  // Sends close_notify, not waiting for the peer's.
  virtual void Shutdown() = 0;
};

// A client verifying its peers (TLS 1.2 or later) against one trust store.
class TlsClient {
 public:
  virtual ~TlsClient() = default;
  // Runs the handshake on the non-blocking connected fd for the host (a name: SNI and a name
  // check; an IP address: an address check). Returns the session, or why there is none.
  [[nodiscard]] virtual std::expected<std::unique_ptr<TlsSession>, StepFailure> Handshake(
      int fd, const std::string& host, Deadline deadline) = 0;
};

struct TlsContext {
  std::shared_ptr<TlsClient> client;
  uint64_t generation = 0;  // changes when the trust settings change
};

// Returns the process-wide client: peers verified against the trust store read once from
// SSL_CERT_FILE (a bundle) plus SSL_CERT_DIR or else the system's hashed directory, looked up
// by hash as needed; with neither variable set, from OpenSSL's default bundle and directory both
// (the bundle left unread when the directory holds all of it behind hash links). The store is
// read again only when those variables change. The first call loads the TLS module from
// "<the agent's directory>/../lib/tolvanic-client/tls.so"; when it cannot be loaded, the error
// names the path and why, and the next call tries again. Thread-safe.
[[nodiscard]] base::Result<TlsContext> ClientTlsContext();

}  // namespace tolvanic::sys
