// agent: the fixed places of the product on the host. Only the agent package names them;
// every other package takes its paths as arguments, so tests can point them elsewhere.
#pragma once

namespace tolvanic::agent {

// The default of --config, also named by the configuration hint.
inline constexpr char kDefaultConfigPath[] = "/etc/tolvanic-client/config.json";
// The last tasks reply, kept for starts without network.
inline constexpr char kTasksCachePath[] = "/var/lib/tolvanic-client/tasks-cache.json";
// Evidence the platform could not take yet, one file per message.
inline constexpr char kSpoolDir[] = "/var/lib/tolvanic-client/spool";

}  // namespace tolvanic::agent
