/*
 * Scans the directory holding the target file and unlinks entries whose whole name fits the
 * temporary pattern, counting the successes.
 */
#include "base/stale_temps.h"

#include <dirent.h>
#include <unistd.h>

#include "base/file.h"

namespace tolvanic::base {

int RemoveStaleTemps(const std::string& path, std::string_view temp_prefix) {
  UniqueDir dir(::opendir(DirPath(path).c_str()));
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    // The size test leaves at least one character between prefix and suffix, so the cuts below
    // cannot overlap.
    if (name.size() <= temp_prefix.size() + 4 || !name.starts_with(temp_prefix) ||
        !name.ends_with(".tmp")) {
      continue;
    }
    std::string_view digits = name.substr(temp_prefix.size());
    digits.remove_suffix(4);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace tolvanic::base
