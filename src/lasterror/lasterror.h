// lasterror: the last-error register. Error sinks record into it from any thread; the
// heartbeat drains it. Only the latest message survives.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace tolvanic::lasterror {

// Holds the message last recorded, or nothing. Thread-safe: Set and Drain may be called from
// any thread at the same time, and each recorded message is either drained exactly once or
// replaced by a later Set.
class Register {
 public:
  Register() = default;
  Register(const Register&) = delete;
  Register& operator=(const Register&) = delete;

  // Records the error's message, replacing any message held. nullptr means no error: the
  // register is left untouched and its lock is not taken.
  void Set(const base::Error* error);
  // Returns the message recorded (empty when none) and empties the register.
  std::string Drain();

 private:
  std::mutex mu_;
  std::string msg_;
};

// Returns a new, empty register to share between the loops.
std::shared_ptr<Register> New();

}  // namespace tolvanic::lasterror
