/*
 * Drives the service check with stub systemctl programs on PATH and compares the reported status,
 * value and error. Where a stub prints a fixed answer, its recorded calls are compared too, which
 * pins the exact arguments passed.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "collector/collector_internal.h"
#include "expect.h"
#include "support/path_stubs.h"

namespace tolvanic::collector {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

TEST(CheckService, StatusesAndArguments) {
  struct Case {
    std::string_view name;
    std::string output;
    int exit_status;
    std::string status;
    std::string value;
    std::string error;
  };
  // Only the word "active" together with exit status 0 is ok. "activating" with status 0 is down
  // without an error text, as there is no failed exit to report.
  const Case cases[] = {
      {"active", "active\n", 0, "ok", "active", ""},
      {"inactive exits 3", "inactive\n", 3, "critical", "down", "exit status 3"},
      {"other word with status 0 has no error", "activating\n", 0, "critical", "down", ""},
      {"active but failing", "active\n", 1, "critical", "down", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PathStubs stubs;
    stubs.AddPrinting("systemctl", c.output, c.exit_status);
    ExpectResult(CheckService("nginx.service"), "service:nginx.service", c.status, c.value,
                 c.error);
    EXPECT_EQ(stubs.Calls("systemctl"), (std::vector<Argv>{{"is-active", "--", "nginx.service"}}));
  }
}

TEST(CheckService, OptionLikeNamesStayArguments) {
  testing::PathStubs stubs;
  stubs.AddPrinting("systemctl", "inactive\n", 3);
  ExpectResult(CheckService("-Hevil"), "service:-Hevil", "critical", std::string("down"),
               "exit status 3");
  // The "--" before the name makes systemctl read "-Hevil" as a unit name and not as an option.
  EXPECT_EQ(stubs.Calls("systemctl"), (std::vector<Argv>{{"is-active", "--", "-Hevil"}}));
}

TEST(CheckService, MissingToolAndHungTool) {
  testing::PathStubs stubs;
  ::setenv("PATH", stubs.dir().c_str(), 1);  // restored by the stubs' destructor
  // PATH names the stub directory itself, not its bin subdirectory, so the lookup finds no
  // systemctl.
  ExpectResult(CheckService("x"), "service:x", "critical", std::string("down"),
               R"(exec: "systemctl": executable file not found in $PATH)");

  // With exec the sleep takes over the shell's process, so killing the command ends the sleep too.
  // Its path is absolute because PATH holds just the stubs.
  stubs.Add("systemctl", "exec /bin/sleep 30");
  ::setenv("PATH", (stubs.dir() + "/bin").c_str(), 1);
  // The internal variant takes the timeout, here 200 ms against a 30 s sleep.
  ExpectResult(checkService("x", 200ms), "service:x", "critical", std::string("down"),
               "signal: killed");
}

}  // namespace
}  // namespace tolvanic::collector
