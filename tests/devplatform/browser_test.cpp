// The dashboard as a person sees it: headless Chromium renders the page (its script included)
// while a real agent reports to the platform, and the rendered DOM must show the data.
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST_F(DashboardTest, DashboardShowsServerResultsAndInventoryInABrowser) {
  const std::string chromium = findChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  StartPlatform();
  WriteMonitors(DemoMonitors());
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitServer([](const Json& s) {
                return ResultOf(s, "custom:echo hello").is_object() && s["inventory"].is_object();
              }).is_object())
      << agent->out() << agent->err();

  RunOptions browser;
  browser.program = chromium;
  browser.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run",
                  "--user-data-dir=" + dir_.MakeDir("chromium"),
                  // Lets the page's script fetch the data and render before the dump.
                  "--virtual-time-budget=5000", "--dump-dom", platform_->url() + "/"};
  const RunResult dom = RunBinary(browser, seconds(120));
  ASSERT_EQ(dom.exit_code, 0) << dom.err;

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
       }) {
    EXPECT_NE(dom.out.find(shown), std::string::npos) << "page lacks " << shown;
  }
  EXPECT_EQ(dom.out.find("<b>bold</b>"), std::string::npos);
  StopAgent(*agent);
}

}  // namespace
}  // namespace tolvanic::testing
