// sys: what the TLS module (tls.so, OpenSSL's client) gives the agent that loads it: one entry
// point, checked against the agent's own build, returning the module's clients.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "sys/tls.h"

namespace tolvanic::sys {

// The agent and the module agree on their classes' layout only when built together.
inline constexpr char kTlsModuleBuild[] = TOLVANIC_TLS_BUILD;

class TlsModule {
 public:
  // Returns a client trusting the bundle `file` and the directory `dir` (SSL_CERT_FILE and
  // SSL_CERT_DIR, either empty when unset) as ClientTlsContext describes, or why there is none.
  [[nodiscard]] virtual std::expected<std::shared_ptr<TlsClient>, std::string> NewClient(
      const std::string& file, const std::string& dir) const = 0;

 protected:
  ~TlsModule() = default;
};

}  // namespace tolvanic::sys

// The module's entry point: the module's one client maker when `build` is the build the module
// was made with (the agent and the module share their classes' layout only then), else null.
extern "C" const tolvanic::sys::TlsModule* tolvanic_tls_module(const char* build);
