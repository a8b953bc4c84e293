// Whole-binary runs of the agent against an in-process development platform over real HTTP:
// the platform on a free loopback port, the agent as a child process in its own mount
// namespace (an overlay over /var/lib catches its tasks cache), config in a temp dir.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "devplatform/server.h"
#include "support/path_stubs.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace tolvanic::testing {

inline constexpr const char* kAgentToken = "e2e-server-token";

// Returns the result named `monitor` in the server's latest evidence, or null.
base::Json ResultOf(const base::Json& server, const std::string& monitor);

class AgentFixture : public ::testing::Test {
 protected:
  // Skips the test where a private mount namespace cannot be made (not root).
  void SetUp() override;

  // Starts the platform (HTTPS when a certificate is given) and writes the agent's config
  // for it: heartbeat and report every second.
  void StartPlatform(const std::string& cert = "", const std::string& key = "");
  // Stops the platform and starts a new one on the same port and monitors file: it has no
  // memory of any agent.
  void RestartPlatform();
  // Replaces the monitors file (by rename, so the platform sees the change at once).
  void WriteMonitors(const base::Json& tasks);
  // Returns the standard monitors: a signed custom command, one whose signature was made for
  // another command, the platform's own port and page, the root disk, and a markup echo.
  base::Json DemoMonitors() const;

  // Starts the agent with extra "NAME=value" environment entries; `then` (an argv that ends by
  // running its arguments) runs first inside the agent's mount namespace, for mounts of its own.
  std::unique_ptr<Process> StartAgent(const std::vector<std::string>& env = {},
                                      const std::vector<std::string>& then = {});
  // Stops the agent with SIGTERM and returns its run.
  static RunResult StopAgent(Process& agent);

  // Returns /api/servers?history=1's "servers" list.
  base::Json Servers() const;
  // Waits until `ready` holds for the first server (polling the platform); returns it, or
  // null at the timeout.
  base::Json AwaitServer(const std::function<bool(const base::Json&)>& ready,
                         std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // Sets a fault through the admin endpoint.
  void SetFault(const base::Json& fault) const;

  TempDir dir_;
  PathStubs stubs_;
  devplatform::Options options_;
  std::unique_ptr<devplatform::Platform> platform_;
  std::string cert_;
  std::string config_path_;
  std::string monitors_path_;
};

}  // namespace tolvanic::testing
