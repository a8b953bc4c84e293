// The agent as installed on a host, for whole-binary tests: a configuration (1 s intervals)
// pointing at the in-process fake platform, and a private /var/lib overlaid in the agent's own
// mount namespace, so the tasks cache and the spool land in the test's directory.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/fake_platform.h"
#include "support/path_stubs.h"
#include "support/run_binary.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::testing {

inline constexpr const char* kRunning = "[tolvanic-client] running (heartbeat: 1s, report: 1s)";

// One agent installation: a config (1 s intervals) pointing at the fake platform, and a
// private /var/lib for the tasks cache, overlaid in the agent's own mount namespace.
class Installation {
 public:
  // `extra_config` is added to the configuration's members, e.g. R"(,"spool_max_bytes":0)";
  // `report_interval` is the report interval in seconds.
  explicit Installation(std::string_view extra_config = "", int report_interval = 1) {
    for (const char* cmd : {"sudo", "systemctl"}) stubs.AddPrinting(cmd, "", 1);
    config_ = dir_.WriteFile("etc/config.json",
                             R"({"platform_url":")" + platform.url() +
                                 R"(","token":"server-token","heartbeat_interval_seconds":1,)"
                                 R"("report_interval_seconds":)" +
                                 std::to_string(report_interval) + std::string(extra_config) + "}",
                             0600);
    // The agent's own directory, where a test may place a cache or kept evidence; the host's
    // stays hidden (see Options).
    dir_.MakeDir("varlib/up/tolvanic-client", 0700);
  }

  // `then` runs between the mounts and the agent (see OverlayWrapper).
  RunOptions Options(const std::vector<std::string>& then = {}) const {
    RunOptions options;
    options.args = {"--config", config_};
    options.wrapper =
        OverlayWrapper({{"/var/lib", dir_.Path("varlib"), {"tolvanic-client"}}}, then);
    return options;
  }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  std::string StatePath() const { return dir_.Path("etc/state.json"); }
  // The tasks cache as the agent sees it at /var/lib/tolvanic-client/tasks-cache.json.
  std::string CachePath() const { return dir_.Path("varlib/up/tolvanic-client/tasks-cache.json"); }
  void WriteState(const std::string& id) {
    WriteStateText(R"({"server_id":")" + id + R"(","session_token":"tok-1"})");
  }
  void WriteStateText(std::string_view json) { dir_.WriteFile("etc/state.json", json, 0600); }
  void WriteCache(const std::string& json) {
    dir_.WriteFile("varlib/up/tolvanic-client/tasks-cache.json", json, 0600);
  }
  // The evidence spool as the agent sees it at /var/lib/tolvanic-client/spool.
  std::string SpoolPath(std::string_view name = "") const {
    return dir_.Path("varlib/up/tolvanic-client/spool") + (name.empty() ? "" : "/") +
           std::string(name);
  }
  void WriteSpool(std::string_view name, std::string_view content) {
    dir_.WriteFile("varlib/up/tolvanic-client/spool/" + std::string(name), content, 0600);
  }

  FakePlatform platform;
  PathStubs stubs;

 private:
  TempDir dir_;
  std::string config_;
};

// Ends the agent with SIGTERM and checks it leaves at once with status 0.
inline void terminate(Process& agent) {
  auto sent = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  RunResult result = agent.Wait(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("[tolvanic-client] received terminated, shutting down...\n"),
            std::string::npos)
      << result.out;
}

inline base::Json body(const RecordedRequest& r) {
  auto json = base::ParseJson(r.body);
  EXPECT_TRUE(json.has_value()) << r.body;
  return json.value_or(base::Json());
}

}  // namespace tolvanic::testing
