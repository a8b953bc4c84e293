/*
 * Checks the memory monitor at two levels: the parser on literal meminfo text, then the whole
 * check against a proc/meminfo written under a temporary root. The parser cases fix how a used
 * percentage comes out of the total and available figures. The check cases then fix how that
 * percentage becomes a status, a two-decimal text and an error.
 */
#include <gtest/gtest.h>

#include "collector/collector_internal.h"
#include "expect.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::collector {
namespace {

constexpr std::string_view kMemTotalError = "could not read MemTotal from /proc/meminfo";

TEST(ParseMeminfo, ComputesUsedShareFromTotalAndAvailable) {
  struct Case {
    std::string_view name;
    std::string_view content;
    double want;  // ignored when error is set
    std::string_view error;
  };
  // Used share is (total - available) / total: 1000 and 250 give 75. With a repeated key the last
  // line counts, so 1000 and 5 give 99.5, and a result below zero is held at 0.
  const Case cases[] = {
      {"typical", "MemTotal:       1000 kB\nMemFree: 100 kB\nMemAvailable:    250 kB\n", 75, ""},
      {"no MemAvailable", "MemTotal: 1000 kB\n", 100, ""},
      {"later lines win", "MemTotal: 10 kB\nMemAvailable: 5 kB\nMemTotal: 1000 kB\n", 99.5, ""},
      {"unit ignored, short lines skipped", "junk\nMemTotal: 200\nMemAvailable: 50 MB\n", 75, ""},
      {"total not a number", "MemTotal: lots kB\nMemAvailable: 1 kB\n", 0, kMemTotalError},
      {"negative total", "MemTotal: -5 kB\n", 0, kMemTotalError},
      {"total zero", "MemTotal: 0 kB\n", 0, kMemTotalError},
      {"prefix is not the key", "XMemTotal: 10 kB\nMemTotal 10 kB\n", 0, kMemTotalError},
      {"empty", "", 0, kMemTotalError},
      {"available above total is not negative use", "MemTotal: 10\nMemAvailable: 20\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectParsed(parseMeminfo(c.content), c.want, c.error);
  }
}

TEST(CheckMemory, JudgesWithStrictLimits) {
  struct Case {
    std::string available;
    std::string status;
    std::string value;
  };
  // A limit must be exceeded to count: 2000 of 10000 available is exactly 80.00% and still ok,
  // 1999 is 80.01% and a warning.
  const Case cases[] = {
      {"2000", "ok", "80.00%"},
      {"1999", "warning", "80.01%"},
      {"1000", "warning", "90.00%"},
      {"999", "critical", "90.01%"},
  };
  testing::TempDir root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    root.WriteFile("proc/meminfo", "MemTotal: 10000 kB\nMemAvailable: " + c.available + " kB\n");
    ExpectResult(checkMemory(sys::HostRoot(root.path())), "memory", c.status, c.value);
  }

  // Without MemAvailable the share is 100%, hence critical.
  root.WriteFile("proc/meminfo", "MemTotal: 10000 kB\n");
  EXPECT_EQ(checkMemory(sys::HostRoot(root.path())).Status, "critical");

  MonitorResult missing = checkMemory(sys::HostRoot(root.Path("nowhere")));
  EXPECT_EQ(missing.Status, "error");
  // A failed read carries the integer 0, not a percentage text.
  EXPECT_EQ(missing.Value, ResultValue(int64_t{0}));
  EXPECT_EQ(missing.Error,
            "open " + root.path() + "/nowhere/proc/meminfo: no such file or directory");
}

TEST(GetMemoryPercent, ReadsTheRealHost) { EXPECT_OK(GetMemoryPercent()); }

}  // namespace
}  // namespace tolvanic::collector
