// httputil: the server identity every report carries, held where the loops that send reports
// read it and where a re-registration replaces it.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace tolvanic::httputil {

struct Identity {
  std::string ServerID;
  std::string SessionToken;
};

// Holds the identity in use. Thread-safe: Get and Set may be called from any thread at the
// same time; a reader sees the old identity or the new one whole, never a mix.
class SharedIdentity {
 public:
  explicit SharedIdentity(Identity identity = {}) : identity_(std::move(identity)) {}
  SharedIdentity(const SharedIdentity&) = delete;
  SharedIdentity& operator=(const SharedIdentity&) = delete;

  // Returns a copy of the identity in use.
  Identity Get() const {
    std::lock_guard lock(mu_);
    return identity_;
  }
  // Replaces the identity for every later Get.
  void Set(Identity identity) {
    std::lock_guard lock(mu_);
    identity_ = std::move(identity);
  }

 private:
  mutable std::mutex mu_;
  Identity identity_;
};

}  // namespace tolvanic::httputil
