// Starting the development platform and agents as child processes for the whole-run tools
// (soak, fleet): a spawn with the output in a log, an environment with stub programs first in
// PATH, and the platform's URL read from its start line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvanic::launch {

// Starts argv[0] (looked up in PATH) with stdin from /dev/null, stdout and stderr appended to
// `log`, the environment `env` and no other descriptor of ours. Returns its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>& env);

// Returns this process's environment with `dir` put first in PATH.
std::vector<std::string> EnvironmentWithPath(const std::string& dir);

// Waits up to `limit` for the development platform's "listening on URL" line in its log and
// returns the URL; fails when it does not come.
[[nodiscard]] base::Result<std::string> AwaitPlatformURL(const std::string& log,
                                                         std::chrono::seconds limit);

}  // namespace tolvanic::launch
