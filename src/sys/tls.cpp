#include "sys/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "sys/trust_internal.h"

namespace tolvanic::sys {
namespace {

std::string envValue(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? value : "";
}

std::string openSslReason() {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return "connection closed during the handshake";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

base::Result<TlsContext> ClientTlsContext() {
  static std::mutex mu;
  static std::string file, dir;
  static TlsContext current;
  std::string want_file = envValue("SSL_CERT_FILE");
  std::string want_dir = envValue("SSL_CERT_DIR");
  std::lock_guard lock(mu);
  if (current.ctx && want_file == file && want_dir == dir) return current;

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SslDeleter());
  if (!ctx) return base::Fail("tls: cannot create a context: " + openSslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A peer that closes without close_notify ends the stream; framing tells whether it was whole.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A kept-alive connection waiting for its next exchange holds no read or write buffer.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  // One store, read here only: the directory is looked up by hash per certificate needed, and
  // a bundle, read once, is kept encoded and looked up the same way, which costs far less
  // memory than parsing all of it. With neither variable set, OpenSSL's default bundle is read
  // too, as OpenSSL itself would: a certificate directory without hash links (none made after an
  // update) still leaves the system's trust in force. It is left unread when the default
  // directory holds every certificate in it behind a hash link (a system that makes both from
  // one set), as it would add nothing.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::Fail("tls: cannot create a trust store");
  const char* bundle = nullptr;
  if (!want_file.empty()) {
    bundle = want_file.c_str();
  } else if (want_dir.empty() &&
             !bundleLinkedInDirectory(X509_get_default_cert_file(), X509_get_default_cert_dir())) {
    bundle = X509_get_default_cert_file();
  }
  if (bundle != nullptr && !addBundleLookup(store, bundle)) {
    ERR_clear_error();  // verification then fails on its own, naming the certificate
  }
  const char* lookup_dir = want_dir.empty() ? X509_get_default_cert_dir() : want_dir.c_str();
  if (X509_STORE_load_path(store, lookup_dir) != 1) ERR_clear_error();
  SSL_CTX_set1_cert_store(ctx.get(), store);
  X509_STORE_free(store);

  file = want_file;
  dir = want_dir;
  current = TlsContext{std::move(ctx), current.generation + 1};
  return current;
}

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  sigset_t pending;
  sigpending(&pending);
  if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec now{};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Deadline::max()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

std::expected<UniqueSsl, StepFailure> Handshake(SSL_CTX* ctx, int fd, const std::string& host,
                                                Deadline deadline) {
  UniqueSsl ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    return std::unexpected(StepFailure{.reason = "tls: cannot create a session"});
  }
  if (isIpAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  for (;;) {
    ERR_clear_error();
    int rc;
    {
      SigpipeBlock block;
      rc = SSL_connect(ssl.get());
    }
    if (rc == 1) return ssl;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      int ready = WaitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (ready == 0) {
        return std::unexpected(StepFailure{.timeout = true, .reason = "tls handshake: timed out"});
      }
      if (ready < 0) return std::unexpected(StepFailure{.reason = base::ErrnoText(errno)});
      continue;
    }
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      return std::unexpected(
          StepFailure{.reason = std::string("tls: failed to verify certificate: ") +
                                X509_verify_cert_error_string(verify)});
    }
    return std::unexpected(StepFailure{.reason = "tls: handshake failed: " + openSslReason()});
  }
}

}  // namespace tolvanic::sys
