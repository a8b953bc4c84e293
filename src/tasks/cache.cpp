/*
 * Keeps one cache file through base's file helpers; Save and RemoveStaleTemps share a prefix, so
 * cleanup looks for the names that saving uses.
 */
#include "tasks/cache.h"

#include "base/file.h"
#include "base/stale_temps.h"

namespace tolvanic::tasks {
namespace {

constexpr std::string_view kTempPrefix = ".tasks-";

}  // namespace

base::Status Save(const std::string& path, std::string_view data) {
  // Comes first because the temporary file is created in this directory.
  if (auto made = base::MkdirAll(base::DirPath(path), 0700); !made) return made;
  return base::ReplaceFile(path, data, {.temp_prefix = kTempPrefix, .mode = 0600, .sync = true});
}

int RemoveStaleTemps(const std::string& path) { return base::RemoveStaleTemps(path, kTempPrefix); }

base::Result<std::string> Load(const std::string& path) { return base::ReadFile(path); }

}  // namespace tolvanic::tasks
