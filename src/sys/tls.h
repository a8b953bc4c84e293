// sys: the client side of TLS: one verifying context per process, shared by every connection,
// and the handshake bounded by a deadline.
#pragma once

#include <openssl/ssl.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/error.h"

namespace tolvanic::sys {

using Deadline = std::chrono::steady_clock::time_point;

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using UniqueSsl = std::unique_ptr<SSL, SslDeleter>;

struct TlsContext {
  std::shared_ptr<SSL_CTX> ctx;
  uint64_t generation = 0;  // changes when the trust settings change
};

// Returns the process-wide client context: peers verified (TLS 1.2 or later) against the trust
// store read once from SSL_CERT_FILE (a bundle) plus SSL_CERT_DIR or else the system's hashed
// directory, looked up by hash as needed; with neither variable set, from OpenSSL's default
// bundle and directory both (the bundle left unread when the directory holds all of it behind
// hash links). The store is read again only when those variables change.
// Thread-safe.
[[nodiscard]] base::Result<TlsContext> ClientTlsContext();

// Blocks SIGPIPE for the calling thread while alive: OpenSSL writes to sockets with write(2), and
// a peer that went away must fail the write, not end the process. A SIGPIPE raised meanwhile is
// discarded.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// What became of a bounded step: done, out of time, or failed with the reason.
struct StepFailure {
  bool timeout = false;
  std::string reason{};
};

// Waits until fd is ready for the events (POLLIN, POLLOUT) or the deadline passes. Returns 1 when
// ready, 0 at the deadline, -1 on a poll error (errno set).
int WaitFor(int fd, short events, Deadline deadline);

// Runs the TLS handshake on the non-blocking connected fd for the host (a name: SNI and a name
// check; an IP address: an address check). Returns the session, or why there is none.
[[nodiscard]] std::expected<UniqueSsl, StepFailure> Handshake(SSL_CTX* ctx, int fd,
                                                              const std::string& host,
                                                              Deadline deadline);

}  // namespace tolvanic::sys
