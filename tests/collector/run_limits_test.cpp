#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "collector/collector.h"
#include "support/child_sampler.h"
#include "support/path_stubs.h"
#include "support/scoped_env.h"
#include "sys/runner.h"

namespace tolvanic::collector {
namespace {

TEST(RunAllLimits, ThousandsOfToolChecksKeepAtMostTheCapOfProcessesAlive) {
  testing::PathStubs stubs;
  std::filesystem::create_symlink(TOLVANIC_SLOW_TOOL, stubs.dir() + "/bin/systemctl");
  testing::ScopedEnv slow("TOLVANIC_SLOW_TOOL_MS", "20");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitized thread and process starts are many times slower; a few hundred still queue
  // far past the cap.
  constexpr int kMonitors = 500;
#else
  constexpr int kMonitors = 5000;
#endif
  std::vector<MonitorConfig> monitors(kMonitors, MonitorConfig{.Type = "service", .Name = "x"});

  auto start = std::chrono::steady_clock::now();
  CollectorResult result;
  int max_alive = 0;
  {
    // The sampler lives just around the run, and its peak is read before it goes out of scope.
    testing::ChildSampler sampler;
    result = RunAll(monitors, "");
    max_alive = sampler.Max();
  }
  auto wall = std::chrono::steady_clock::now() - start;

  // The run adds three results of its own to the requested ones, so the count below filters by
  // monitor name.
  ASSERT_EQ(result.Monitors.size(), kMonitors + 3u);
  int active = 0;
  for (const MonitorResult& r : result.Monitors)
    active += r.Monitor == "service:x" && r.Status == "ok";
  EXPECT_EQ(active, kMonitors);  // every queued check still ran
  EXPECT_LE(max_alive, static_cast<int>(sys::MaxCommandsAlive()));
  // Guards the upper bound: a sampler that saw nothing, or checks run strictly one by one, would
  // satisfy the cap trivially.
  EXPECT_GT(max_alive, 1);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%d service checks: %.1f s, at most %d processes alive (cap %zu), peak RSS %ld KiB\n",
              kMonitors, std::chrono::duration<double>(wall).count(), max_alive,
              sys::MaxCommandsAlive(), usage.ru_maxrss);
}

}  // namespace
}  // namespace tolvanic::collector
