// Helpers shared by the fuzz targets: the input as text, an invariant that aborts (so both
// libFuzzer and the replay driver report the input), splitting an input into parts, and a
// scratch directory that lives as long as the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tolvanic::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with the message when an invariant does not hold.
inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Returns the pieces of the input split at every NUL byte.
std::vector<std::string> SplitAtNul(std::string_view input);

// Returns a directory made for this process on first use (removed at exit).
const std::string& ScratchDir();

// Writes the whole file with mode 0600, aborting on failure (the scratch dir is ours).
void WriteScratchFile(const std::string& path, std::string_view data);

}  // namespace tolvanic::fuzz
