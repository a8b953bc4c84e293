#include <gtest/gtest.h>
#include <signal.h>
#include <sys/xattr.h>

#include "base/json.h"
#include "support/fake_platform.h"
#include "support/path_stubs.h"
#include "support/run_binary.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kRunning = "[tolvanic-client] running (heartbeat: 1s, report: 1s)";

// One agent installation: a config (1 s intervals) pointing at the fake platform, and a
// private /var/lib for the tasks cache, overlaid in the agent's own mount namespace.
class Installation {
 public:
  Installation() {
    for (const char* cmd : {"sudo", "systemctl"}) stubs_.AddPrinting(cmd, "", 1);
    config_ = dir_.WriteFile("etc/config.json",
                             R"({"platform_url":")" + platform.url() +
                                 R"(","token":"server-token","heartbeat_interval_seconds":1,)"
                                 R"("report_interval_seconds":1})",
                             0600);
    // An opaque directory in the upper layer hides whatever the host keeps in the real
    // /var/lib/tolvanic-client: each run starts with no cache unless the test writes one.
    const std::string own = dir_.MakeDir("varlib/up/tolvanic-client", 0700);
    if (setxattr(own.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
      throw std::runtime_error("cannot make " + own + " opaque");
    }
  }

  RunOptions Options() const {
    RunOptions options;
    options.args = {"--config", config_};
    options.wrapper = OverlayWrapper({{"/var/lib", dir_.Path("varlib")}});
    return options;
  }
  std::string StatePath() const { return dir_.Path("etc/state.json"); }
  // The tasks cache as the agent sees it at /var/lib/tolvanic-client/tasks-cache.json.
  std::string CachePath() const { return dir_.Path("varlib/up/tolvanic-client/tasks-cache.json"); }
  void WriteState(const std::string& id) {
    dir_.WriteFile("etc/state.json", R"({"server_id":")" + id + R"(","session_token":"tok-1"})",
                   0600);
  }
  void WriteCache(const std::string& json) {
    dir_.WriteFile("varlib/up/tolvanic-client/tasks-cache.json", json, 0600);
  }

  FakePlatform platform;

 private:
  PathStubs stubs_;
  TempDir dir_;
  std::string config_;
};

// Ends the agent with SIGTERM and checks it leaves at once with status 0.
void terminate(Process& agent) {
  auto sent = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  RunResult result = agent.Wait(seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, seconds(2));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("[tolvanic-client] received terminated, shutting down...\n"),
            std::string::npos)
      << result.out;
}

base::Json body(const RecordedRequest& r) {
  auto json = base::ParseJson(r.body);
  EXPECT_TRUE(json.has_value()) << r.body;
  return json.value_or(base::Json());
}

TEST(Agent, FirstStartRegistersAndASecondStartDoesNot) {
  Installation agent;
  {
    Process first(agent.Options());
    ASSERT_TRUE(first.WaitForLine(kRunning, seconds(30))) << first.out() << first.err();
    EXPECT_NE(first.out().find("[tolvanic-client] registered: server_id=srv-1, monitors=0\n"),
              std::string::npos)
        << first.out();
    terminate(first);
  }
  EXPECT_EQ(ReadFile(agent.StatePath()).find(R"("server_id": "srv-1")") != std::string::npos, true);
  EXPECT_EQ(FileMode(agent.StatePath()), 0600);
  EXPECT_EQ(ReadFile(agent.CachePath()),
            R"({"role":"web","monitors":{},"maintenance_active":false})");

  Process second(agent.Options());
  ASSERT_TRUE(second.WaitForLine(kRunning, seconds(30))) << second.out() << second.err();
  EXPECT_NE(second.out().find("[tolvanic-client] already registered: server_id=srv-1\n"),
            std::string::npos);
  terminate(second);
  EXPECT_EQ(agent.platform.Requests(kRegisterPath).size(), 1u);
}

TEST(Agent, WithoutNetworkOrCacheTheLoopsRunAndReportTheStartupFailure) {
  Installation agent;
  agent.WriteState("srv-9");
  // Every attempt of the start-up fetch has its connection cut.
  std::vector<Answer> cut(4, {200, R"({"role":"web"})", Answer::Kind::kCutMidBody});
  agent.platform.Script(kTasksPath, cut);
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
  EXPECT_NE(
      run.out().find("[tolvanic-client] WARNING: no tasks available (no network, no cache)\n"),
      std::string::npos)
      << run.out();
  ASSERT_TRUE(agent.platform.WaitForRequests(kHeartbeatPath, 1));
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1));
  terminate(run);
  base::Json beat = body(agent.platform.Requests(kHeartbeatPath)[0]);
  EXPECT_EQ(beat["server_id"], "srv-9");
  EXPECT_TRUE(beat["last_error"].get<std::string>().starts_with("startup tasks fetch failed: "))
      << beat.dump() << run.out();
}

TEST(Agent, ACachedMonitorWithoutANameRunsUnderItsKey) {
  Installation agent;
  agent.WriteState("srv-1");
  agent.WriteCache(R"({"role":"web","monitors":{"web-check":{"type":"service","name":""}},)"
                   R"("maintenance_active":true})");
  agent.platform.SetDefault(kTasksPath, {404, "unknown server"});
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
  EXPECT_NE(run.out().find("[tolvanic-client] loaded initial tasks from cache: 1 monitors\n"),
            std::string::npos);
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1));
  terminate(run);
  const base::Json report = body(agent.platform.Requests(kEvidencePath)[0]);
  bool found = false;
  for (const auto& result : report["monitors"]) found |= result["monitor"] == "service:web-check";
  EXPECT_TRUE(found) << report.dump();
  base::Json beat = body(agent.platform.Requests(kHeartbeatPath).at(0));
  EXPECT_EQ(beat["last_error"],
            "startup tasks fetch failed; using cache: tasks fetch failed: 404 unknown server");
}

TEST(Agent, MaintenanceFromThePlatformSkipsCycles) {
  Installation agent;
  agent.platform.SetDefault(kTasksPath, {200, R"({"monitors":{},"maintenance_active":true})"});
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine("[reporter] cycle #2 — skipped (maintenance active)", seconds(30)))
      << run.out() << run.err();
  terminate(run);
  EXPECT_NE(run.out().find("[reporter] cycle #1 — skipped (maintenance active)\n"),
            std::string::npos);
  EXPECT_TRUE(agent.platform.Requests(kEvidencePath).empty());
}

TEST(Agent, TheInventoryTravelsWithCyclesOneAndFive) {
  Installation agent;
  Process run(agent.Options());
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 5)) << run.out() << run.err();
  terminate(run);
  auto reports = agent.platform.Requests(kEvidencePath);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(body(reports[i]).contains("discovery"), i == 0 || i == 4);
  }
}

TEST(Agent, SigtermDuringARequestEndsTheProcessAtOnce) {
  Installation agent;
  agent.platform.SetDefault(kEvidencePath, {200, "", Answer::Kind::kNeverAnswer});
  Process run(agent.Options());
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1)) << run.out() << run.err();
  terminate(run);
}

}  // namespace
}  // namespace tolvanic::testing
