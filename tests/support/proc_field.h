// Reading one figure of a /proc file: a process's threads or resident memory, a thread's I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvanic::testing {

// Returns the number in the line "NAME: N" (or "NAME:\tN kB") of a /proc file such as
// /proc/self/status or /proc/PID/io, or -1 when the file or the line is missing.
int64_t ProcField(const std::string& path, std::string_view name);

}  // namespace tolvanic::testing
