// agent: which of the agent's lines are errors and warnings in the service manager's journal.
#pragma once

#include <string_view>

#include "base/out.h"

namespace tolvanic::agent {

// Returns the priority of one of the agent's lines: kError for failures (lines that begin
// "ERROR: ", a failed heartbeat or evidence post, a command-line error, a failed init, a
// failed registration of a server the platform forgot), kWarning for what goes on degraded
// (lines with "WARNING: ", evidence dropped or not kept, the server registered again, a
// configuration changed on disk), kInfo for the rest.
base::Priority linePriority(std::string_view line);

}  // namespace tolvanic::agent
