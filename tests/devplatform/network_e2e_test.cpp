// The built agent reaching the development platform where the network is not as simple as one
// address that answers.
#include <gtest/gtest.h>

#include <memory>

#include "agent_fixture.h"
#include "support/black_hole.h"

namespace tolvanic::testing {
namespace {

using base::Json;
using std::chrono::seconds;

using NetworkE2eTest = AgentFixture;

constexpr const char* kRegisteredLine = "[tolvanic-client] registered: server_id=";

// An argv for StartAgent's `then`: bind-mounts each (source, target) pair, then runs the rest.
std::vector<std::string> bindMounts(const std::vector<std::pair<std::string, std::string>>& binds) {
  std::vector<std::string> argv = {
      "sh", "-c",
      "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 9; shift 2; done; shift; "
      "exec \"$@\"",
      "sh"};
  for (const auto& [source, target] : binds) {
    argv.push_back(source);
    argv.push_back(target);
  }
  argv.push_back("--");
  return argv;
}

// The platform's name resolves to [::1] first, where connection attempts are dropped, and to
// 127.0.0.1 second, where the platform listens: the whole registration has 10 s.
TEST_F(NetworkE2eTest, ANameWhoseFirstAddressDropsConnectionsRegistersThroughTheNext) {
  StartPlatform();
  WriteMonitors(DemoMonitors());
  std::unique_ptr<BlackHole> hole;
  try {
    hole = std::make_unique<BlackHole>("::1", platform_->port());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  std::string url = "http://platform.test:" + std::to_string(platform_->port());
  config_path_ = dir_.WriteFile("etc/config.json",
                                Json{{"platform_url", url},
                                     {"token", kAgentToken},
                                     {"heartbeat_interval_seconds", 1},
                                     {"report_interval_seconds", 1}}
                                    .dump(),
                                0600);
  std::string hosts = dir_.WriteFile("hosts", "::1 platform.test\n127.0.0.1 platform.test\n");

  auto agent = StartAgent({}, bindMounts({{hosts, "/etc/hosts"}}));
  EXPECT_TRUE(agent->WaitForLine(kRegisteredLine, seconds(15))) << agent->out() << agent->err();
  // Its later exchanges, on connections of their own, reach the platform too.
  auto reported = [](const Json& server) { return ResultOf(server, "custom:echo hello").is_object(); };
  EXPECT_TRUE(AwaitServer(reported).is_object()) << agent->out() << agent->err();
  const RunResult run = StopAgent(*agent);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace tolvanic::testing
