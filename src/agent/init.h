// agent: init mode, which writes an example configuration file and ends the process.
#pragma once

#include <string>

#include "agent/options.h"

namespace tolvanic::agent {

// Creates `config_dir` (mode 0700, with parents; a failure is reported and passed over) and
// writes the example configuration to options.Config. Returns the exit status: 1 when the
// platform URL or the token is missing or the file cannot be written, else 0.
int RunInit(const Options& options, const std::string& config_dir);

}  // namespace tolvanic::agent
