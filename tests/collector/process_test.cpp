#include <gtest/gtest.h>

#include "collector/collector.h"
#include "expect.h"
#include "support/path_stubs.h"

namespace tolvanic::collector {
namespace {

using Argv = std::vector<std::string>;

TEST(CheckProcess, CountsAgainstTheMinimum) {
  struct Case {
    std::string_view name;
    std::string output;
    int exit_status;
    int64_t min_count;
    std::string status;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"enough", "3\n", 0, 2, "ok", "3 running (min: 2)", ""},
      {"exactly the minimum", "2\n", 0, 2, "ok", "2 running (min: 2)", ""},
      {"too few", "1\n", 0, 2, "critical", "1 running (min: 2)", "expected >= 2, found 1"},
      {"nothing found exits 1", "0\n", 1, 1, "critical", "0 running (min: 1)",
       "expected >= 1, found 0"},
      {"minimum below 1 is raised", "0\n", 1, 0, "critical", "0 running (min: 1)",
       "expected >= 1, found 0"},
      {"unparsable output counts 0", "pgrep: bad pattern\n", 2, 1, "critical", "0 running (min: 1)",
       "expected >= 1, found 0"},
      {"count parsed even on failure", "4\n", 2, 1, "ok", "4 running (min: 1)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PathStubs stubs;
    stubs.AddPrinting("pgrep", c.output, c.exit_status);
    ExpectResult(CheckProcess("java -Dapp", c.min_count), "process:java -Dapp", c.status, c.value,
                 c.error);
    EXPECT_EQ(stubs.Calls("pgrep"), (std::vector<Argv>{{"-f", "-c", "--", "java -Dapp"}}));
  }
}

TEST(CheckProcess, MissingToolCountsZero) {
  testing::PathStubs stubs;
  ::setenv("PATH", stubs.dir().c_str(), 1);  // restored by the stubs' destructor
  ExpectResult(CheckProcess("sshd", 1), "process:sshd", "critical",
               std::string("0 running (min: 1)"), "expected >= 1, found 0");
}

}  // namespace
}  // namespace tolvanic::collector
