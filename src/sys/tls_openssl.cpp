// The TLS module: OpenSSL's client behind the interface of sys/tls.h.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error.h"
#include "sys/tls_module.h"
#include "sys/trust_internal.h"

namespace tolvanic::sys {
namespace {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using UniqueSsl = std::unique_ptr<SSL, SslDeleter>;
using UniqueCtx = std::unique_ptr<SSL_CTX, SslDeleter>;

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

// What a failed SSL_read or SSL_write came to.
TlsIo ioFailure(SSL* ssl, int rc) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_ZERO_RETURN:
      return {.status = TlsIo::Status::kClosed};
    case SSL_ERROR_WANT_READ:
      return {.status = TlsIo::Status::kWantRead};
    case SSL_ERROR_WANT_WRITE:
      return {.status = TlsIo::Status::kWantWrite};
    case SSL_ERROR_SYSCALL:
      if (errno != 0) return {.status = TlsIo::Status::kSystemError, .error = errno};
      break;
    default:
      break;
  }
  const char* why = ERR_reason_error_string(ERR_peek_last_error());
  return {.status = TlsIo::Status::kError, .reason = why != nullptr ? why : ""};
}

class OpenSslSession final : public TlsSession {
 public:
  explicit OpenSslSession(UniqueSsl ssl) : ssl_(std::move(ssl)) {}

  TlsIo Read(char* buf, size_t size) override {
    ERR_clear_error();
    int n;
    {
      SigpipeBlock block;
      n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    }
    if (n > 0) return {.bytes = static_cast<size_t>(n)};
    return ioFailure(ssl_.get(), n);
  }

  TlsIo Write(const char* data, size_t size) override {
    ERR_clear_error();
    int n;
    {
      SigpipeBlock block;
      n = SSL_write(ssl_.get(), data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    }
    if (n > 0) return {.bytes = static_cast<size_t>(n)};
    return ioFailure(ssl_.get(), n);
  }

  bool Idle() override {
    ERR_clear_error();
    SigpipeBlock block;
    char byte;
    int n = SSL_peek(ssl_.get(), &byte, 1);
    return n <= 0 && SSL_get_error(ssl_.get(), n) == SSL_ERROR_WANT_READ;
  }

  void Shutdown() override {
    ERR_clear_error();
    SigpipeBlock block;
    SSL_shutdown(ssl_.get());
  }

 private:
  UniqueSsl ssl_;
};

class OpenSslClient final : public TlsClient {
 public:
  explicit OpenSslClient(UniqueCtx ctx) : ctx_(std::move(ctx)) {}

  std::expected<std::unique_ptr<TlsSession>, StepFailure> Handshake(int fd, const std::string& host,
                                                                    Deadline deadline) override {
    UniqueSsl ssl(SSL_new(ctx_.get()));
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
      if (rc == 1) return std::make_unique<OpenSslSession>(std::move(ssl));
      int err = SSL_get_error(ssl.get(), rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        int ready = WaitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (ready == 0) {
          return std::unexpected(
              StepFailure{.timeout = true, .reason = "tls handshake: timed out"});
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

 private:
  UniqueCtx ctx_;
};

class OpenSslModule final : public TlsModule {
 public:
  std::expected<std::shared_ptr<TlsClient>, std::string> NewClient(
      const std::string& file, const std::string& dir) const override {
    UniqueCtx ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::unexpected("tls: cannot create a context: " + openSslReason());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A peer that closes without close_notify ends the stream; framing tells whether it was
    // whole.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A kept-alive connection waiting for its next exchange holds no read or write buffer.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    // One store, made here only: the directory is looked up by hash per certificate needed, and
    // a bundle is indexed and read the same way, which costs far less memory than parsing all
    // of it. With neither variable set, OpenSSL's default bundle is read too, as OpenSSL itself
    // would: a certificate directory without hash links (none made after an update) still
    // leaves the system's trust in force. It is left unread when the default directory holds
    // every certificate in it behind a hash link (a system that makes both from one set), as it
    // would add nothing.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return std::unexpected("tls: cannot create a trust store");
    const char* bundle = nullptr;
    if (!file.empty()) {
      bundle = file.c_str();
    } else if (dir.empty() && !bundleLinkedInDirectory(X509_get_default_cert_file(),
                                                       X509_get_default_cert_dir())) {
      bundle = X509_get_default_cert_file();
    }
    if (bundle != nullptr && !addBundleLookup(store, bundle)) {
      ERR_clear_error();  // verification then fails on its own, naming the certificate
    }
    const char* lookup_dir = dir.empty() ? X509_get_default_cert_dir() : dir.c_str();
    if (X509_STORE_load_path(store, lookup_dir) != 1) ERR_clear_error();
    SSL_CTX_set1_cert_store(ctx.get(), store);
    X509_STORE_free(store);
    return std::make_shared<OpenSslClient>(std::move(ctx));
  }
};

}  // namespace
}  // namespace tolvanic::sys

extern "C" __attribute__((visibility("default"))) const tolvanic::sys::TlsModule*
tolvanic_tls_module(const char* build) {
  static const tolvanic::sys::OpenSslModule module;
  return std::strcmp(build, tolvanic::sys::kTlsModuleBuild) == 0 ? &module : nullptr;
}
