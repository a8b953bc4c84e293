// config: the configuration file (JSON or YAML) the agent reads once at start, and the
// example file that init mode writes.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tolvanic::config {

inline constexpr int64_t kDefaultHeartbeatInterval = 30;  // seconds
inline constexpr int64_t kDefaultReportInterval = 60;     // seconds

// The loaded configuration; read-only once loaded.
struct Config {
  std::string PlatformURL{};
  std::string Token{};
  std::string LogLevel = "info";  // accepted and kept; nothing reads it
  int64_t HeartbeatInterval = kDefaultHeartbeatInterval;
  int64_t ReportInterval = kDefaultReportInterval;
  // Bytes of undelivered evidence kept on disk for later; 0 keeps none.
  int64_t SpoolMaxBytes = 16 << 20;
  std::string ConfigPath{};  // the path it was loaded from
  std::string StatePath{};   // state.json beside the configuration file
};

// Loads the configuration at `path`: JSON for ".json", YAML for ".yml"/".yaml", and JSON
// then YAML for any other extension. Prints a warning on stderr when group or others may
// read the file, for each key it does not know (ignored), and for each interval <= 0 (the
// default is used instead). Fails with "cannot access config file: ...", "cannot read config file:
// ...", "invalid JSON config: ...", "invalid YAML config: ...", "config file is neither
// valid JSON nor YAML", "platform_url is required in config" or "token is required in
// config".
[[nodiscard]] base::Result<Config> LoadConfig(const std::string& path);

// Writes the example configuration (the platform URL, the token, log level "info" and the
// default intervals) as indented JSON. A new file gets mode 0600 (less the umask); an
// existing one is rewritten in place, and loses any access for group and others because it
// holds the token. Returns the system's error, like "open /x: permission denied".
[[nodiscard]] base::Status WriteExampleConfig(const std::string& path,
                                              const std::string& platform_url,
                                              const std::string& token);

}  // namespace tolvanic::config
