/*
 * Takes the first line that starts with the name and a colon; stoll skips the blanks before the
 * number and ignores a unit after it.
 */
#include "support/proc_field.h"

#include <fstream>

namespace tolvanic::testing {

int64_t ProcField(const std::string& path, std::string_view name) {
  std::ifstream in(path);
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace tolvanic::testing
