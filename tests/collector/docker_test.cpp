/*
 * Covers the container check without a Docker engine, by putting a scripted sudo on the PATH. The
 * state is inspected first, and the health only when "healthy" is expected; if the health
 * inspection fails, the state decides. Tests compare the result and, in the table, the exact
 * commands the stub received. The last test covers a sudo that is missing and one that never
 * answers.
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

// With -n sudo fails instead of asking for a password, and -- keeps a container name that starts
// with a dash from being read as an option.
const Argv kState = {"-n", "docker", "inspect", "--format", "{{.State.Status}}", "--", "web"};
const Argv kHealth = {"-n", "docker", "inspect", "--format", "{{.State.Health.Status}}",
                      "--", "web"};

// A sudo stub answering the state and health inspections from scripted outputs and codes.
void addSudo(testing::PathStubs& stubs, std::string_view state, int state_status,
             std::string_view health, int health_status) {
  // $5 is the format string: -n, docker, inspect and --format come before it. The outputs are
  // pasted between single quotes in the script, so they must not contain one themselves.
  stubs.Add("sudo",
            "case \"$5\" in\n"
            "  *Health*) printf '%s' '" +
                std::string(health) + "'; exit " + std::to_string(health_status) +
                ";;\n"
                "  *) printf '%s' '" +
                std::string(state) + "'; exit " + std::to_string(state_status) +
                ";;\n"
                "esac");
}

TEST(CheckDocker, StateAndHealth) {
  struct Case {
    std::string_view name;
    std::string expected;
    std::string state;
    int state_status;
    std::string health;
    int health_status;
    std::string status;
    std::string value;
    std::string error;
    std::vector<Argv> calls;
  };
  const std::string no_such = "Error: No such object: web\n";
  // Any expectation other than "healthy" needs a running container, so "paused" is critical even
  // when paused was expected. A failed state inspection gives "not found" and the exit status, not
  // the text that was printed. Health output is trimmed, and a bad health shows in the value while
  // the error stays empty.
  const Case cases[] = {
      {"running", "running", "running\n", 0, "", 0, "ok", "running", "", {kState}},
      {"exited",
       "running",
       "exited\n",
       0,
       "",
       0,
       "critical",
       "exited",
       "container web is exited",
       {kState}},
      {"another expected state still needs running",
       "paused",
       "paused\n",
       0,
       "",
       0,
       "critical",
       "paused",
       "container web is paused",
       {kState}},
      {"missing container",
       "running",
       no_such,
       1,
       "",
       0,
       "critical",
       "not found",
       "exit status 1",
       {kState}},
      {"healthy",
       "healthy",
       "running\n",
       0,
       "healthy\n",
       0,
       "ok",
       "healthy",
       "",
       {kState, kHealth}},
      {"starting health",
       "healthy",
       "running\n",
       0,
       " starting\n",
       0,
       "critical",
       "starting",
       "",
       {kState, kHealth}},
      {"no health check falls back to running",
       "healthy",
       "running\n",
       0,
       "template error",
       1,
       "ok",
       "running",
       "",
       {kState, kHealth}},
      {"no health check and stopped",
       "healthy",
       "exited\n",
       0,
       "template error",
       1,
       "critical",
       "exited",
       "container web is exited",
       {kState, kHealth}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh stubs for each case, so the recorded calls belong to this case alone.
    testing::PathStubs stubs;
    addSudo(stubs, c.state, c.state_status, c.health, c.health_status);
    ExpectResult(CheckDocker("web", c.expected), "docker:web", c.status, c.value, c.error);
    // Comparing the whole list also proves that no health inspection is made when it is not
    // needed, and that the state comes first.
    EXPECT_EQ(stubs.Calls("sudo"), c.calls);
  }
}

TEST(CheckDocker, MissingSudoAndHungEngine) {
  testing::PathStubs stubs;
  ::setenv("PATH", stubs.dir().c_str(), 1);  // restored by the stubs' destructor
  ExpectResult(CheckDocker("web", "running"), "docker:web", "critical", std::string("not found"),
               R"(exec: "sudo": executable file not found in $PATH)");

  // The absolute path is needed because the PATH set next holds only the stub directory. With exec
  // the sleep replaces the stub's shell, so the kill hits the sleep itself.
  stubs.Add("sudo", "exec /bin/sleep 30");
  ::setenv("PATH", (stubs.dir() + "/bin").c_str(), 1);
  // This overload takes the time limit, so the test need not sit out the sleep. A hang gives the
  // same value as a missing sudo; only the error tells them apart.
  ExpectResult(checkDocker("web", "running", 200ms), "docker:web", "critical",
               std::string("not found"), "signal: killed");
}

}  // namespace
}  // namespace tolvanic::collector
