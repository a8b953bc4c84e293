#include "tasks/cache.h"

#include "base/file.h"

namespace tolvanic::tasks {

base::Status Save(const std::string& path, std::string_view data) {
  if (auto made = base::MkdirAll(base::DirPath(path), 0700); !made) return made;
  return base::ReplaceFile(path, data, {.temp_prefix = ".tasks-", .mode = 0600});
}

base::Result<std::string> Load(const std::string& path) { return base::ReadFile(path); }

}  // namespace tolvanic::tasks
