// agent: the daemon process from the start-up sequence to the signal that ends it.
#pragma once

#include "config/config.h"

namespace tolvanic::agent {

// Runs the agent with the loaded configuration until SIGINT or SIGTERM, then prints the
// received line, kills the process groups of the commands still running and ends the process
// with status 0 at once (running loops are cut off).
// SIGHUP makes the task poll fetch at once. Once the loops run, "READY=1" goes to the
// service manager's socket when NOTIFY_SOCKET names one. Returns only when start-up fails,
// with the exit status.
int RunDaemon(const config::Config& config);

}  // namespace tolvanic::agent
