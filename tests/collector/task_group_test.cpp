#include "collector/task_group.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/proc_field.h"

namespace tolvanic::collector {
namespace {

TEST(TaskGroup, WaitReturnsOnlyAfterEveryWorkEnded) {
  constexpr int kQuick = 200;
  std::atomic<int> quick_done{0};
  std::atomic<bool> slow_done{false};
  TaskGroup group;
  // The first work ends last: it waits for all the others, which are joined meanwhile.
  group.Start([&] {
    while (quick_done.load() < kQuick) std::this_thread::yield();
    slow_done = true;
  });
  for (int i = 0; i < kQuick; ++i) group.Start([&] { quick_done++; });
  group.Wait();
  EXPECT_TRUE(slow_done.load());
  EXPECT_EQ(quick_done.load(), kQuick);
  group.Wait();  // nothing left: returns at once
}

// Runs `n` works at once (each waits until all have started) and returns their threads.
std::set<std::thread::id> runTogether(int n) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::set<std::thread::id> threads;
  TaskGroup group;
  for (int i = 0; i < n; ++i) {
    group.Start([&] {
      std::unique_lock lock(mu);
      threads.insert(std::this_thread::get_id());
      if (++started == n) cv.notify_all();
      cv.wait(lock, [&] { return started == n; });
    });
  }
  group.Wait();
  return threads;
}

int liveThreads() { return static_cast<int>(testing::ProcField("/proc/self/status", "Threads")); }

// The threads of one run serve the next: a cycle starts no thread while enough are idle.
TEST(TaskGroup, TheNextRunReusesTheThreadsOfTheLast) {
  constexpr int kWorks = 12;
  EXPECT_EQ(runTogether(kWorks).size(), size_t{kWorks});
  const int before = liveThreads();
  EXPECT_EQ(runTogether(kWorks).size(), size_t{kWorks});
  EXPECT_EQ(liveThreads(), before) << "a thread was started although the last run's were idle";
}

// Returns the process's current address-space size in bytes.
rlim_t addressSpace() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Runs three works under an address-space limit that leaves no room for a thread stack;
// returns how many ran on the caller's thread.
int worksRunHereWithoutRoomForThreads() {
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = addressSpace() + (128 << 10);
  ::setrlimit(RLIMIT_AS, &limit);
  std::thread::id here = std::this_thread::get_id();
  std::atomic<int> ran_here{0};
  TaskGroup group;
  for (int i = 0; i < 3; ++i) {
    group.Start([&] { ran_here += std::this_thread::get_id() == here; });
  }
  group.Wait();
  return ran_here.load();
}

TEST(TaskGroup, RunsWorkOnTheCallerWhenNoThreadCanBeMade) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space the limit would not leave them";
#endif
  // In a fresh process: this one keeps stacks of earlier threads for reuse, and those need no
  // new address space.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(worksRunHereWithoutRoomForThreads()), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tolvanic::collector
