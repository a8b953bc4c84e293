// A short fleet run: twenty real agents through an outage. It fails on any evidence cycle an
// agent made that never reached the platform, and on an agent that never registered; herd and
// timing figures are left to the full runs, which a loaded machine would make flaky here.
#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace tolvanic::fleet {
namespace {

TEST(FleetRun, TwentyAgentsThroughAnOutageLoseNoEvidence) {
  testing::RunOptions options;
  options.program = TOLVANIC_FLEET;
  options.args = {"--agents",
                  "20",
                  "--scenario",
                  "outage",
                  "--heartbeat",
                  "2",
                  "--report",
                  "4",
                  "--steady-seconds",
                  "16",
                  "--event-seconds",
                  "20",
                  "--tail-seconds",
                  "24",
                  "--completeness-only",
                  "--out",
                  "",
                  "--agent",
                  testing::BinaryPath(),
                  "--platform",
                  TOLVANIC_DEVPLATFORM};
  const testing::RunResult run = testing::RunBinary(options, std::chrono::seconds(170));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(" 0 lost\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("never registered: 0\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tolvanic::fleet
