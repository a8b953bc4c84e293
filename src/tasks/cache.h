// tasks: the tasks cache file. Save replaces it in one step (a reader finds the old file or
// the new one, never a mix); Load reads it back whole.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvanic::tasks {

// Writes the data to `path` through ".tasks-<random digits>.tmp" in the same directory
// (created with missing parents, mode 0700), flushes it to disk and renames it over the path;
// the cache file ends up with mode 0600. The temporary file is removed on every way out and the
// previous cache is left untouched on every failure. Returns the system's error.
[[nodiscard]] base::Status Save(const std::string& path, std::string_view data);

// Removes the temporary files that saves to `path` left behind when the process was killed
// inside one; call it at start, before any save. Returns how many went.
int RemoveStaleTemps(const std::string& path);
// Returns the whole contents of the cache file, or the read error (a missing file included).
[[nodiscard]] base::Result<std::string> Load(const std::string& path);

}  // namespace tolvanic::tasks
