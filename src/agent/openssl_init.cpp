// The agent's own OPENSSL_init_ssl, in the program only (not in tolvanic_agent, so no test
// program or library carries it).
//
// Debian's cpp-httplib library calls OPENSSL_init_ssl with every error string from its load-time
// constructor, before main: that initialises OpenSSL, reads its configuration and loads its
// error strings, about 2 MB resident in a process that may never open a TLS connection (a
// platform over plain HTTP, no https monitor). This definition takes that call (the program's
// symbols come first in the lookup of every library) and does nothing before main runs. From
// main on, every call goes to OpenSSL's own, so the first TLS context initialises OpenSSL fully,
// error strings and configuration included, exactly as the early call would have.
#include <dlfcn.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<bool> main_started{false};

// The program's constructors run after every library's and before main, on the one thread
// there is.
__attribute__((constructor)) void markStarted() { main_started.store(true); }

using InitFn = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*);

InitFn realInit() {
  static const InitFn real = [] {
    void* found = ::dlvsym(RTLD_NEXT, "OPENSSL_init_ssl", "OPENSSL_3.0.0");
    if (found == nullptr) found = ::dlsym(RTLD_NEXT, "OPENSSL_init_ssl");
    return reinterpret_cast<InitFn>(found);
  }();
  return real;
}

}  // namespace

extern "C" int OPENSSL_init_ssl(uint64_t opts, const OPENSSL_INIT_SETTINGS* settings) {
  if (!main_started.load()) return 1;  // a library's load-time call: OpenSSL starts when used
  InitFn real = realInit();
  return real != nullptr ? real(opts, settings) : 0;
}
