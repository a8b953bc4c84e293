/*
 * Turns the platform URL and token from the command line into a configuration file: check,
 * directory, then write. Nothing on disk is touched until both values are present.
 */
#include "agent/init.h"

#include "base/file.h"
#include "base/out.h"
#include "config/config.h"

namespace tolvanic::agent {

int RunInit(const Options& options) {
  if (options.PlatformURL.empty() || options.Token.empty()) {
    base::Stderr(
        "Usage: tolvanic-client --init --platform-url URL --token TOKEN [--config PATH]\n");
    return 1;
  }
  // The directory of the file asked for, not the default's: --config elsewhere leaves /etc alone.
  if (auto made = base::MkdirAll(base::DirPath(options.Config), 0700); !made) {
    // No return here: the write below decides the exit status, so a directory that already serves
    // is enough.
    base::Stderr("failed to create config dir: " + made.error().message() + "\n");
  }
  if (auto written = config::WriteExampleConfig(options.Config, options.PlatformURL, options.Token);
      !written) {
    base::Stderr("failed to write config: " + written.error().message() + "\n");
    return 1;
  }
  base::Stdout("Config written to " + options.Config + " (permissions: 0600)\n");
  base::Stdout("Start the client: tolvanic-client --config " + options.Config + "\n");
  return 0;
}

}  // namespace tolvanic::agent
