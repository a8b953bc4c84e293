// agent: registering this host with the server token, at start when no identity is stored and
// again when the platform no longer knows the identity in use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/startup.h"
#include "base/error.h"
#include "collector/collector.h"
#include "config/config.h"
#include "config/state.h"

namespace tolvanic::agent {

// A registration that went through.
struct Registered {
  config::State identity;
  // The reply's monitors, read leniently; absent when the reply had none.
  std::optional<std::vector<collector::MonitorConfig>> monitors;
};

// Returns the host name, or "" when it cannot be read.
std::string hostName();

// Registers as `host` (`ip`) with the configuration's server token and saves the identity to
// the state file ("WARNING: failed to save state: %v" on stderr when it cannot be saved: the
// identity then lives in memory only). Returns the identity and the reply's monitors, or the
// registration's error. Prints nothing else. `status`, when given, receives the status of the
// platform's answer (0 when none came).
[[nodiscard]] base::Result<Registered> registerAndSave(const config::Config& config,
                                                       const StartupEnv& env,
                                                       const std::string& fingerprint,
                                                       const std::string& host,
                                                       const std::string& ip,
                                                       int* status = nullptr);

// Registers again after the platform refused the identity in use, for the heartbeat loop:
// saves the new identity, fetches the task set with it and installs it (the reply's monitors
// when the fetch fails, its error recorded in the last-error register), then puts the identity
// in place for every loop. Prints one line on success and one on failure; returns whether the
// new identity is in place. Runs on the heartbeat thread, the only writer of the state file
// after start.
bool reregisterHost(const config::Config& config, const StartupEnv& env, Startup& startup);

}  // namespace tolvanic::agent
