#include "sys/tls.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "sys/tls_module.h"

// Present where the TLS code is linked in (the unit tests); the agent loads it instead.
extern "C" const tolvanic::sys::TlsModule* tolvanic_tls_module(const char* build)
    __attribute__((weak));

namespace tolvanic::sys {
namespace {

std::string envValue(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? value : "";
}

// Where the module lies: beside the agent's own program, never where the environment or the
// working directory says (the agent runs as root), so the build tree and the package both work.
// Plain string work on the resolved link: std::filesystem would map code for this alone.
std::string modulePath() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (n <= 0 || static_cast<size_t>(n) == sizeof exe) return "";
  std::string dir(exe, static_cast<size_t>(n));
  for (int up = 0; up < 2; ++up) {  // the program's name (" (deleted)" included), then "bin"
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return "";
    dir.resize(slash);
  }
  return dir + "/lib/tolvanic-client/tls.so";
}

// Returns the module, loading it on the first call. Called with the context's lock held.
base::Result<const TlsModule*> loadModule() {
  static const TlsModule* module = nullptr;
  if (module != nullptr) return module;
  if (tolvanic_tls_module != nullptr) {
    module = tolvanic_tls_module(kTlsModuleBuild);
    if (module == nullptr) return base::Fail("tls: the linked TLS code is of another build");
    return module;
  }
  const std::string path = modulePath();
  if (path.empty()) return base::Fail("tls: cannot find the agent's own program to load tls.so");
  // Kept for the process's life once loaded: its clients and sessions live until exit.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::Fail("tls: cannot load " + path + ": " + ::dlerror());
  auto entry =
      reinterpret_cast<decltype(&tolvanic_tls_module)>(::dlsym(handle, "tolvanic_tls_module"));
  const TlsModule* loaded = entry != nullptr ? entry(kTlsModuleBuild) : nullptr;
  if (loaded == nullptr) {
    ::dlclose(handle);
    return base::Fail("tls: " + path + " is not the TLS module of this build of the agent");
  }
  module = loaded;
  return module;
}

}  // namespace

base::Result<TlsContext> ClientTlsContext() {
  static std::mutex mu;
  static std::string file, dir;
  static TlsContext current;
  std::string want_file = envValue("SSL_CERT_FILE");
  std::string want_dir = envValue("SSL_CERT_DIR");
  std::lock_guard lock(mu);
  if (current.client && want_file == file && want_dir == dir) return current;
  auto module = loadModule();
  if (!module) return std::unexpected(module.error());
  auto client = (*module)->NewClient(want_file, want_dir);
  if (!client) return base::Fail(client.error());
  file = want_file;
  dir = want_dir;
  current = TlsContext{std::move(*client), current.generation + 1};
  return current;
}

}  // namespace tolvanic::sys
