#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "collector/collector_internal.h"
#include "expect.h"

namespace tolvanic::collector {
namespace {

using namespace std::chrono_literals;

// A statfs that blocks until the test releases it; shared so that a call still stuck after the
// test ends touches nothing that is gone.
struct BlockingStatfs {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
};

StatfsFunc blockingStatfs(const std::shared_ptr<BlockingStatfs>& state) {
  return [state](const std::string&) -> base::Result<struct statfs> {
    state->calls++;
    state->released.wait();
    struct statfs f {};
    f.f_bsize = 1024;
    f.f_blocks = 100;
    f.f_bavail = 50;
    return f;
  };
}

TEST(CheckDiskMountBound, StuckStatfsTimesOutAndIsNeitherStartedNorWaitedForAgain) {
  auto state = std::make_shared<BlockingStatfs>();
  const std::string mount = "/bound-test/stuck";

  ExpectResult(checkDiskMountWith(mount, 90, 20ms, blockingStatfs(state)), "disk:" + mount, "error",
               int64_t{0}, "statfs timed out");

  // While the first call is stuck, a check with a long bound gives up at once.
  auto start = std::chrono::steady_clock::now();
  MonitorResult second = checkDiskMountWith(mount, 90, 60s, blockingStatfs(state));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(second.Error, "statfs timed out");
  EXPECT_EQ(state->calls.load(), 1);

  // Once the stuck call has ended, a later check asks afresh.
  state->release.set_value();
  MonitorResult later;
  for (int i = 0; i < 1000 && later.Status != "ok"; ++i) {
    later = checkDiskMountWith(mount, 90, 10s, blockingStatfs(state));
    if (later.Status != "ok") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(later.Status, "ok");
  EXPECT_EQ(later.Value, ResultValue(std::string("50.0% (threshold: 90%)")));
  EXPECT_EQ(state->calls.load(), 2);
}

TEST(CheckDiskMountBound, StuckCallDoesNotHoldBackOtherPaths) {
  auto stuck = std::make_shared<BlockingStatfs>();
  EXPECT_EQ(checkDiskMountWith("/bound-test/a", 90, 10ms, blockingStatfs(stuck)).Error,
            "statfs timed out");
  auto free = std::make_shared<BlockingStatfs>();
  free->release.set_value();
  EXPECT_EQ(checkDiskMountWith("/bound-test/b", 90, 10s, blockingStatfs(free)).Status, "ok");
  stuck->release.set_value();
}

}  // namespace
}  // namespace tolvanic::collector
