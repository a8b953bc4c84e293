// Stub executables first in PATH, for hosts that lack a program (no systemd, no sudo, no
// container engine here). Each stub is a shell script; it can log the argv it received.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tolvanic::testing {

class PathStubs {
 public:
  // Puts the stub directory first in PATH; the old PATH comes back on destruction.
  PathStubs();
  ~PathStubs();
  PathStubs(const PathStubs&) = delete;
  PathStubs& operator=(const PathStubs&) = delete;

  // Adds an executable `name` running the shell script body (after "#!/bin/sh\n"). Before the
  // body, the stub appends its arguments, one per line each after a "+", then a line "--",
  // to ArgvLog(name).
  void Add(std::string_view name, std::string_view script_body);
  // Adds a stub that prints `output` exactly and exits with `status`.
  void AddPrinting(std::string_view name, std::string_view output, int status = 0);
  // Returns the argument lists each call of the stub received, in call order.
  std::vector<std::vector<std::string>> Calls(std::string_view name) const;
  std::string ArgvLog(std::string_view name) const;
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_path_;
  bool had_path_ = false;
};

}  // namespace tolvanic::testing
