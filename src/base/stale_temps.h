// Clean-up after replacements of a file that a killed process left unfinished.
#pragma once

#include <string>
#include <string_view>

namespace tolvanic::base {

// Removes the temporary files that replacements of `path` (base::ReplaceFile) left beside it
// when the process was killed inside one: prefix + decimal digits + ".tmp". Only the file's
// one writer may call it, before it writes again. Best effort: what cannot be listed or
// removed stays, as it harms nothing but space. Returns the number of files removed.
int RemoveStaleTemps(const std::string& path, std::string_view temp_prefix);

}  // namespace tolvanic::base
