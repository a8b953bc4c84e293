/*
 * Holds a single error message under a mutex: Set overwrites it, and Drain swaps it for an empty
 * string in one locked step.
 */
#include "lasterror/lasterror.h"

#include <utility>

namespace tolvanic::lasterror {

void Register::Set(const base::Error* error) {
  if (error == nullptr) return;
  std::lock_guard lock(mu_);
  msg_ = error->message();
}

std::string Register::Drain() {
  std::lock_guard lock(mu_);
  return std::exchange(msg_, std::string());
}

std::shared_ptr<Register> New() { return std::make_shared<Register>(); }

}  // namespace tolvanic::lasterror
