// config: the registration state file, state.json beside the configuration file, which
// keeps the server identity so later starts skip registration.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvanic::config {

// The server identity handed out at registration.
struct State {
  std::string ServerID{};
  std::string SessionToken{};  // a credential: the file is readable by its owner only
  std::string RegisteredAt{};  // RFC 3339 in UTC, informational; omitted from the file when empty
};

// Writes the state as indented JSON, replacing the file in one step so a crash mid-save
// never leaves a truncated file: a new file gets mode 0600 (less the umask), an existing one
// keeps its mode. Returns the encoding or system error, like "open /x: permission denied".
[[nodiscard]] base::Status SaveState(const std::string& path, const State& state);

// Removes the temporary files that saves of the state file at `path` left behind when the
// process was killed inside one; call it at start, before any save. Returns how many went.
int RemoveStaleStateTemps(const std::string& path);
// Reads the state file. A missing file gives an empty state; any other read error, or
// contents that are not one JSON object (or null) with text values, fails.
[[nodiscard]] base::Result<State> LoadState(const std::string& path);

}  // namespace tolvanic::config
