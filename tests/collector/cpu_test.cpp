/*
 * Covers the load and uptime figures from the text of /proc up to a judged result. The parsers get
 * strings directly, the getters read files under a temporary directory posing as the host's root,
 * and checkCPU turns the load into a percentage per processor and a status. Since every file is
 * written by the test, the expected numbers hold on any machine.
 */
#include <gtest/gtest.h>

#include "collector/collector_internal.h"
#include "expect.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::collector {
namespace {

TEST(ParseLoadavgAndUptime, TakeTheFirstField) {
  auto load = parseLoadavg("0.52 0.58 0.59 3/1024 12345\n");
  ASSERT_OK(load);
  EXPECT_DOUBLE_EQ(*load, 0.52);

  auto uptime = parseUptime("12345.99 54321.00\n");
  ASSERT_OK(uptime);
  // The fraction is dropped, not rounded: 12345.99 gives 12345.
  EXPECT_EQ(*uptime, 12345u);

  for (std::string_view blank : {"", " \n\t"}) {
    EXPECT_EQ(parseLoadavg(blank).error().message(), "invalid /proc/loadavg format");
    EXPECT_EQ(parseUptime(blank).error().message(), "invalid /proc/uptime format");
  }
  EXPECT_EQ(parseUptime("x 1").error().message(),
            R"(strconv.ParseFloat: parsing "x": invalid syntax)");
}

TEST(GetLoad1m, ReadsUnderTheRootAndNamesTheMissingFile) {
  testing::TempDir root;
  sys::HostRoot host(root.path());
  auto missing = GetLoad1m(host);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + root.path() + "/proc/loadavg: no such file or directory");

  root.WriteFile("proc/loadavg", "1.25 0.5 0.1 1/2 3\n");
  root.WriteFile("proc/uptime", "99.5 1.0\n");
  auto load = GetLoad1m(host);
  ASSERT_OK(load);
  EXPECT_DOUBLE_EQ(*load, 1.25);
  auto uptime = GetUptime(host);
  ASSERT_OK(uptime);
  EXPECT_EQ(*uptime, 99u);
}

TEST(CheckCPU, JudgesLoadPerProcessorWithStrictLimits) {
  struct Case {
    std::string load;
    int processors;
    std::string status;
    std::string value;
  };
  // The percentage is load / processors * 100, so 2.84 on 4 processors is 71.00%. Exactly 70 is
  // still ok and exactly 90 still a warning. The figure is not capped at 100: 7.5 on one processor
  // gives 750.00%.
  const Case cases[] = {
      {"0.5", 4, "ok", "12.50% (load: 0.50)"},
      {"2.8", 4, "ok", "70.00% (load: 2.80)"},
      {"2.84", 4, "warning", "71.00% (load: 2.84)"},
      {"3.6", 4, "warning", "90.00% (load: 3.60)"},
      {"3.64", 4, "critical", "91.00% (load: 3.64)"},
      {"7.5", 1, "critical", "750.00% (load: 7.50)"},
  };
  testing::TempDir root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load);
    root.WriteFile("proc/loadavg", c.load + " 0 0 1/1 1\n");
    ExpectResult(checkCPU(sys::HostRoot(root.path()), c.processors), "cpu", c.status, c.value);
  }
}

TEST(CheckCPU, ReportsReadingFailuresWithIntegerZero) {
  testing::TempDir root;
  // The file exists but holds no field, so the failure comes from parsing and not from opening.
  root.WriteFile("proc/loadavg", "\n");
  int64_t before = time(nullptr);
  MonitorResult r = checkCPU(sys::HostRoot(root.path()), 2);
  ExpectResult(r, "cpu", "error", int64_t{0}, "invalid /proc/loadavg format");
  // ExpectResult skips the timestamp. It counts whole seconds, so both bounds must allow equality.
  EXPECT_GE(r.Timestamp, before);
  EXPECT_LE(r.Timestamp, time(nullptr));
}

TEST(ProcessorCount, CountsTheAffinitySet) {
  // The true count depends on the machine, so only its lower bound and its repeatability can be
  // checked.
  EXPECT_GE(ProcessorCount(), 1);
  EXPECT_EQ(ProcessorCount(), ProcessorCount());
}

}  // namespace
}  // namespace tolvanic::collector
