// agent: init mode, which writes an example configuration file and ends the process.
#pragma once

#include "agent/options.h"

namespace tolvanic::agent {

// Creates the directory of options.Config (mode 0700, with parents; a failure is reported and
// passed over) and writes the example configuration there. Returns the exit status: 1 when the
// platform URL or the token is missing or the file cannot be written, else 0.
int RunInit(const Options& options);

}  // namespace tolvanic::agent
