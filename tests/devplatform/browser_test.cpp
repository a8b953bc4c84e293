// The dashboard as a person sees it: headless Chromium renders the page (its script included)
// while a real agent reports to the platform, and the rendered DOM must show the data.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "agent_fixture.h"

namespace tolvanic::testing {
namespace {

using base::Json;
using std::chrono::seconds;

using DashboardTest = AgentFixture;

std::string findChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// The page in headless Chromium after its script has fetched the data and rendered; `extra`
// chooses the output (--dump-dom, --screenshot=...).
RunOptions browserRun(const std::string& chromium, const std::string& profile,
                      const std::string& url, std::vector<std::string> extra) {
  RunOptions browser;
  browser.program = chromium;
  browser.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run",
                  "--user-data-dir=" + profile,
                  // Lets the page's script fetch the data and render before the output.
                  "--virtual-time-budget=5000"};
  browser.args.insert(browser.args.end(), extra.begin(), extra.end());
  browser.args.push_back(url);
  return browser;
}

std::string utcText(int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

TEST_F(DashboardTest, DashboardShowsServerResultsAndInventoryInABrowser) {
  const std::string chromium = findChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  stubs_.AddPrinting("ss", "", 1);  // the listening-ports probe fails
  StartPlatform();
  WriteMonitors(DemoMonitors());
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitServer([](const Json& s) {
                return ResultOf(s, "custom:echo hello").is_object() && s["inventory"].is_object();
              }).is_object())
      << agent->out() << agent->err();

  // A second registration carrying the agent's fingerprint, and an agent the platform does
  // not know, refused on its heartbeat.
  const std::string fingerprint = Servers().at(0)["client_fingerprint"];
  httplib::Client client(platform_->url());
  auto res = client.Post(
      "/daemon/v1/register",
      Json{{"token", kAgentToken}, {"hostname", "copied-vm"}, {"client_fingerprint", fingerprint}}
          .dump(),
      "application/json");
  ASSERT_TRUE(res && res->status == 201);
  const std::string copy_id = Json::parse(res->body)["server_id"];
  // Evidence the copy kept through a three-hour outage, arriving now.
  const int64_t three_hours_ago = static_cast<int64_t>(std::time(nullptr)) - 3 * 3600;
  res = client.Post("/daemon/v1/evidence",
                    Json{{"server_id", copy_id},
                         {"session_token", Json::parse(res->body)["session_token"]},
                         {"timestamp", three_hours_ago},
                         {"monitors", Json::array()},
                         {"alerts", Json::array()}}
                        .dump(),
                    "application/json");
  ASSERT_TRUE(res && res->status == 200);
  res = client.Post("/daemon/v1/heartbeat",
                    Json{{"server_id", "srv-retired0001"}, {"session_token", "old"}}.dump(),
                    "application/json");
  ASSERT_TRUE(res && res->status == 401);
  res = client.Get("/api/servers");
  ASSERT_TRUE(res && res->status == 200);
  const int64_t refused_at = Json::parse(res->body)["refused"].at(0)["at"];

  const std::string url = platform_->url() + "/";
  const RunResult dom =
      RunBinary(browserRun(chromium, dir_.MakeDir("chromium"), url, {"--dump-dom"}), seconds(120));
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  // Set to a path, the page as shown here is also saved there (how docs/dashboard.png is made).
  if (const char* png = std::getenv("TOLVANIC_DASHBOARD_PNG"); png != nullptr && *png) {
    const RunResult shot = RunBinary(browserRun(chromium, dir_.MakeDir("chromium-shot"), url,
                                                {"--hide-scrollbars", "--window-size=1280,1400",
                                                 std::string("--screenshot=") + png}),
                                     seconds(120));
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
  }

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  for (const std::string& shown : {
           std::string(host),
           std::string("custom:echo hello"),
           std::string("exit=0 (expected 0) | hello"),
           std::string("badge status-ok"),
           std::string("badge status-error"),
           std::string("rejected: missing or invalid command signature"),
           std::string("agent RSS"),
           std::string("web-frontend"),  // containers
           std::string("nginx:1.25"),
           std::string("cron"),  // services
           std::string("Listening ports"),
           std::string("Mounts"),
           // Agent text is shown as text, never taken as markup.
           std::string("&lt;b&gt;bold&lt;/b&gt;"),
           // The operator's names for results, beside the agent's labels.
           std::string("<strong class=\"monitor-name\">hello</strong>"),
           std::string("<strong class=\"monitor-name\">platform-port</strong>"),
           // The refused agent, when and why.
           std::string("Refused agents"),
           std::string("srv-retired0001"),
           std::string("unknown server id"),
           utcText(refused_at),
           // The two registrations of one fingerprint, each pointing at the other.
           "same fingerprint as " + copy_id + " (copied-vm)",
           // The fingerprint cut short, whole on hover.
           "title=\"" + fingerprint + "\"",
           fingerprint.substr(0, 16) + "…",
           // Beside the live result, the evidence that came in late and how far back it reaches.
           std::string("1 message arrived late, measured as far back as 3 h ago"),
           // Why the failed probe gave nothing.
           std::string("probe unavailable: “ss -tlnp” failed to start"),
       }) {
    EXPECT_NE(dom.out.find(shown), std::string::npos) << "page lacks " << shown;
  }
  EXPECT_EQ(dom.out.find("<b>bold</b>"), std::string::npos);
  StopAgent(*agent);
}

}  // namespace
}  // namespace tolvanic::testing
