/*
 * Saves one piece of process-wide state, an environment variable or the working directory, when an
 * object is built and puts it back in the destructor. Nested scopes must therefore end in the
 * reverse order of their start.
 */
#include "support/scoped_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace tolvanic::testing {

namespace {
void setOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because setenv and unsetenv may invalidate getenv's pointer; a
  // variable that was unset leaves old_ empty and is unset again later.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  setOrUnset(name_, value);
}

ScopedEnv::~ScopedEnv() { setOrUnset(name_, old_); }

ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path().string()) {
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir + " failed");
}

ScopedCwd::~ScopedCwd() {
  if (::chdir(old_.c_str()) != 0) std::abort();
}

}  // namespace tolvanic::testing
