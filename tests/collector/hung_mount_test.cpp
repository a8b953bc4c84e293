#include "support/hung_mount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "collector/collector_internal.h"
#include "support/proc_field.h"

namespace tolvanic::collector {
namespace {

using namespace std::chrono_literals;

int threads() { return static_cast<int>(testing::ProcField("/proc/self/status", "Threads")); }

// Every check that touches a path on a file system that stops answering: the lookup, the open,
// a read and statfs each hang. Each check fails within its bound the first time, at once the
// times after, and the mount holds one thread per stuck path, not one per check.
TEST(HungMount, ChecksOnAHungMountFailWithinTheirBoundAndHoldOneThreadPerPath) {
  testing::HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  const std::string dir = mount.Path("");
  const std::string root = dir.substr(0, dir.size() - 1);  // not the root figure's "dir/"
  auto log = [&](const std::string& name) {
    return [&, path = mount.Path(name)] {
      MonitorResult r = checkLog(path, "x", 10, 200ms);
      EXPECT_EQ(r.Monitor, "log:" + path);
      return r;
    };
  };
  struct Case {
    std::string_view name;
    std::function<MonitorResult()> check;
    std::string error;
  };
  const Case cases[] = {
      {"log whose lookup hangs", log("hang-stat.log"),
       "read " + mount.Path("hang-stat.log") + ": timed out"},
      {"log whose open hangs", log("hang-open.log"),
       "read " + mount.Path("hang-open.log") + ": timed out"},
      {"log whose read hangs", log("hang-read.log"),
       "read " + mount.Path("hang-read.log") + ": timed out"},
      {"disk monitor on the mount", [&] { return checkDiskMountWith(root, 90, 200ms, statfsPath); },
       "statfs timed out"},
      {"the heartbeat's root figure under the mount",
       [&] {
         auto percent = GetDiskRootPercent(sys::HostRoot(dir), 200ms);
         return percent ? newResult("root", kStatusOK, int64_t{0})
                        : metricErrorResult("root", percent.error());
       },
       "statfs timed out"},
  };
  // A sanitizer runtime starts a thread of its own with the process's first thread: let it
  // start before counting.
  std::thread([] {}).join();
  const int before = threads();
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      MonitorResult r = c.check();
      EXPECT_EQ(r.Status, kStatusError);
      EXPECT_EQ(r.Error, c.error);
    }
    EXPECT_EQ(threads(), before + static_cast<int>(std::size(cases)));
  }

  // Once the file system goes away, every stuck call ends and the next check asks afresh.
  mount.Abort();
  MonitorResult after = checkDiskMountWith(root, 90, 10s, statfsPath);
  for (int i = 0; i < 1000 && after.Error == "statfs timed out"; ++i) {
    std::this_thread::sleep_for(10ms);
    after = checkDiskMountWith(root, 90, 10s, statfsPath);
  }
  EXPECT_NE(after.Error, "statfs timed out");
}

}  // namespace
}  // namespace tolvanic::collector
