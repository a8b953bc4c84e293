// Environment variables and the working directory set for the length of a test scope and
// restored afterwards. Not thread-safe: change the environment before starting threads.
#pragma once

#include <optional>
#include <string>

namespace tolvanic::testing {

class ScopedEnv {
 public:
  // Sets the variable to `value`, or unsets it when value is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  // Changes the working directory to dir; throws std::runtime_error when it cannot.
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

}  // namespace tolvanic::testing
