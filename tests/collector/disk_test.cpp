/*
 * Covers the step from statfs figures to a used percentage and a status. usedPercent and
 * checkDiskMountWith get made-up figures, which allows exact values at the limits. The other tests
 * ask real file systems and pin down only what holds on any machine. There /proc serves as a file
 * system with zero blocks.
 */
#include <gtest/gtest.h>

#include "collector/collector_internal.h"
#include "expect.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::collector {
namespace {

// Mind the order: `avail` is what unprivileged users may still take, `free_blocks` also includes
// the reserve. Fields not set here stay zero.
struct statfs figures(long bsize, uint64_t blocks, uint64_t avail, uint64_t free_blocks) {
  struct statfs f {};
  f.f_bsize = bsize;
  f.f_blocks = blocks;
  f.f_bavail = avail;
  f.f_bfree = free_blocks;
  return f;
}

// The first row gives (1000 - 950) / 1000 = 5 % although all 1000 blocks are free. Zero blocks or
// a zero block size gives 0 instead of a division by zero.
TEST(UsedPercent, CountsReservedBlocksAsUsed) {
  EXPECT_DOUBLE_EQ(usedPercent(figures(4096, 1000, 950, 1000)), 5);  // empty, 5 % reserved
  EXPECT_DOUBLE_EQ(usedPercent(figures(4096, 1000, 0, 0)), 100);
  EXPECT_DOUBLE_EQ(usedPercent(figures(4096, 0, 0, 0)), 0);
  EXPECT_DOUBLE_EQ(usedPercent(figures(0, 1000, 10, 10)), 0);
}

TEST(CheckDiskMount, JudgesAgainstTheThresholdIncludingEquality) {
  struct Case {
    std::string_view name;
    struct statfs figures;
    int64_t threshold;
    std::string status;
    std::string value;
  };
  // The warning begins ten points below the threshold, and both limits include equality. With
  // threshold 90, 200 of 1000 blocks available is 80.0 % and warns, while 201 is 79.9 % and ok.
  // With threshold 10 the warning begins at 0, so even a zero-size disk warns.
  const Case cases[] = {
      {"79.9 below warning", figures(4096, 1000, 201, 201), 90, "ok", "79.9% (threshold: 90%)"},
      {"80.0 warns", figures(4096, 1000, 200, 200), 90, "warning", "80.0% (threshold: 90%)"},
      {"81.3", figures(512, 1000, 187, 187), 90, "warning", "81.3% (threshold: 90%)"},
      {"90.0 is critical", figures(4096, 1000, 100, 100), 90, "critical", "90.0% (threshold: 90%)"},
      {"zero size is 0 %", figures(4096, 0, 0, 0), 50, "ok", "0.0% (threshold: 50%)"},
      {"zero size warns at low threshold", figures(4096, 0, 0, 0), 10, "warning",
       "0.0% (threshold: 10%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The figures are copied into the fake, so it does not refer to the loop's case.
    auto fake = [f = c.figures](const std::string&) -> base::Result<struct statfs> { return f; };
    ExpectResult(checkDiskMountWith("/data", c.threshold, kStatfsBound, fake), "disk:/data",
                 c.status, c.value);
  }
}

TEST(CheckDiskMount, RealFileSystems) {
  testing::TempDir dir;
  ExpectResult(CheckDiskMount(dir.Path("absent"), 90), "disk:" + dir.Path("absent"), "error",
               int64_t{0}, "no such file or directory");

  // procfs reports zero blocks: 0 % and no error for a configured mount.
  ExpectResult(CheckDiskMount("/proc", 90), "disk:/proc", "ok",
               std::string("0.0% (threshold: 90%)"));

  // No usage reaches 101 %, but a nearly full disk could still warn, so the test only rules out an
  // error.
  MonitorResult here = CheckDiskMount(dir.path(), 101);
  EXPECT_NE(here.Status, "error");
  EXPECT_EQ(here.Monitor, "disk:" + dir.path());
}

TEST(GetDiskRootPercent, FailsOnZeroSizeAndMissingRoot) {
  // Zero size is an error for the root disk, whereas CheckDiskMount accepts the same /proc as 0 %.
  auto proc = GetDiskRootPercent(sys::HostRoot("/proc"));
  ASSERT_FALSE(proc.has_value());
  EXPECT_EQ(proc.error().message(), "total disk size is 0");

  testing::TempDir dir;
  auto missing = GetDiskRootPercent(sys::HostRoot(dir.Path("absent")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no such file or directory");

  auto real = GetDiskRootPercent();
  ASSERT_OK(real);
  EXPECT_GE(*real, 0);
  EXPECT_LE(*real, 100);
}

TEST(CheckDisk, NamesTheRootDiskAndReportsErrorsWithIntegerZero) {
  MonitorResult ok = checkDisk();
  EXPECT_EQ(ok.Monitor, "disk");
  EXPECT_NE(ok.Status, "error");
  // Must come first and stop the test, as std::get throws when the variant holds another type.
  ASSERT_TRUE(std::holds_alternative<std::string>(ok.Value));
  EXPECT_TRUE(std::get<std::string>(ok.Value).ends_with("%"));

  ExpectResult(checkDisk(sys::HostRoot("/proc")), "disk", "error", int64_t{0},
               "total disk size is 0");
}

}  // namespace
}  // namespace tolvanic::collector
