/*
 * Runs a platform inside the test and an agent beside it, and lets a test steer and watch both
 * over HTTP. SetUp plants the stub commands; StartPlatform must come before the rest, because it
 * creates platform_ and writes the config file that StartAgent passes on. options_, kept in the
 * fixture, lets RestartPlatform build a second platform like the first. Tests change the agent's
 * work with WriteMonitors or SetFault, then follow the effect through AwaitServer, which polls
 * Servers.
 */
#include "agent_fixture.h"

#include <httplib.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "devplatform/signing.h"
#include "support/status.h"

namespace tolvanic::testing {
namespace {

using base::Json;

// Container and service listings as the real programs print them, for the inventory.
constexpr const char* kDockerPs =
    "printf 'web-frontend\\tnginx:1.25\\tUp 3 hours\\t0.0.0.0:8080->80/tcp\\n"
    "metrics\\tprom/node-exporter\\tUp 2 days\\t\\n'";
constexpr const char* kUnits =
    "printf 'nginx.service loaded active running A high performance web server\\n"
    "cron.service loaded active running Regular background program processing daemon\\n'";

}  // namespace

void AgentFixture::SetUp() {
  // The user id is tested first, so an ordinary user is skipped without running a shell. The trial
  // unshare then catches a root user who still may not make a mount namespace.
  if (::geteuid() != 0 ||
      std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "whole-binary runs need root for a private mount namespace";
  }
  stubs_.AddPrinting("docker", "", 1);  // the container probe runs only where docker exists
  // When the second argument is not docker, the bracket test fails, so nothing is printed and the
  // list yields status 1.
  stubs_.Add("sudo", std::string("[ \"$2\" = docker ] && ") + kDockerPs);
  stubs_.Add("systemctl", kUnits);
}

void AgentFixture::StartPlatform(const std::string& cert, const std::string& key) {
  options_.Token = kAgentToken;
  options_.MonitorsPath = monitors_path_ = dir_.Path("monitors.json");
  options_.CertPath = cert;
  options_.KeyPath = key;
  cert_ = cert;
  platform_ = std::make_unique<devplatform::Platform>(options_);
  ASSERT_OK(platform_->Start());
  // Written only after Start, because the url holds the port the platform really got. The file
  // carries the token, hence mode 0600.
  config_path_ = dir_.WriteFile("etc/config.json",
                                Json{{"platform_url", platform_->url()},
                                     {"token", kAgentToken},
                                     {"heartbeat_interval_seconds", 1},
                                     {"report_interval_seconds", 1}}
                                    .dump(),
                                0600);
}

void AgentFixture::RestartPlatform() {
  // Read the port before the reset destroys the platform. A running agent's config still names the
  // old url, so the new platform must be found there.
  options_.Port = platform_->port();
  platform_.reset();
  platform_ = std::make_unique<devplatform::Platform>(options_);
  ASSERT_OK(platform_->Start());
}

void AgentFixture::WriteMonitors(const Json& tasks) {
  // Both names lie in dir_, so the rename replaces the file in one step and a reader never meets
  // half-written JSON.
  dir_.WriteFile("monitors.next", tasks.dump());
  ASSERT_EQ(::rename(dir_.Path("monitors.next").c_str(), monitors_path_.c_str()), 0);
}

Json AgentFixture::DemoMonitors() const {
  return {{"monitors",
           {{"hello", {{"type", "custom"}, {"command", "echo hello"}}},
            {"tampered",
             {{"type", "custom"},
              {"command", "echo tampered"},
              // Made for another command: what an edited monitors file would carry.
              {"signature", devplatform::HmacSha256Hex("any-token", "echo original")}}},
            {"markup", {{"type", "custom"}, {"command", "echo '<b>bold</b>'"}}},
            {"platform-port", {{"type", "port"}, {"port", platform_->port()}}},
            {"dashboard", {{"type", "url"}, {"url", platform_->url() + "/"}}},
            {"root", {{"type", "disk"}, {"mount", "/"}, {"threshold", 99}}}}},
          {"maintenance_active", false}};
}

std::unique_ptr<Process> AgentFixture::StartAgent(const std::vector<std::string>& env,
                                                  const std::vector<std::string>& then) {
  RunOptions options;
  options.args = {"--config", config_path_};
  options.env = env;
  options.wrapper =
      OverlayWrapper({{"/var/lib", dir_.MakeDir("varlib"), {"tolvanic-client"}}}, then);
  return std::make_unique<Process>(options);
}

RunResult AgentFixture::StopAgent(Process& agent) {
  agent.Signal(SIGTERM);
  return agent.Wait(std::chrono::seconds(10));
}

Json AgentFixture::Servers() const {
  httplib::Client client(platform_->url());
  if (!cert_.empty()) client.set_ca_cert_path(cert_.c_str());
  auto res = client.Get("/api/servers?history=1");
  // A failed request looks like an empty list, so AwaitServer simply polls again while the
  // platform is down.
  if (!res || res->status != 200) return Json::array();
  return Json::parse(res->body)["servers"];
}

Json AgentFixture::AwaitServer(const std::function<bool(const Json&)>& ready,
                               std::chrono::seconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Json servers = Servers();
    if (!servers.empty() && ready(servers[0])) return servers[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

Json ResultOf(const Json& server, const std::string& monitor) {
  // The null that AwaitServer gives at a timeout passes through here as null, as does a server
  // whose evidence is null.
  if (!server.is_object() || !server["evidence"].is_object()) return nullptr;
  for (const Json& result : server["evidence"]["monitors"]) {
    if (result.value("monitor", "") == monitor) return result;
  }
  return nullptr;
}

void AgentFixture::SetFault(const Json& fault) const {
  httplib::Client client(platform_->url());
  if (!cert_.empty()) client.set_ca_cert_path(cert_.c_str());
  auto res = client.Post("/admin/faults", fault.dump(), "application/json");
  // ASSERT_TRUE leaves only this function on failure; the calling test is marked failed but runs
  // on.
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

}  // namespace tolvanic::testing
