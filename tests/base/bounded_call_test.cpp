#include "base/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvanic::base {
namespace {

using namespace std::chrono_literals;

// The stuck-call rule is shown through its users: tests/collector (disk_bound, hung_mount).
TEST(CallWithin, GivesTheValueOrWhatTheCallThrew) {
  EXPECT_EQ(CallWithin<int>("bounded-test/value", 10s, [] { return 7; }), 7);
  EXPECT_THROW(CallWithin<int>("bounded-test/throws", 10s,
                               []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // A call that threw has ended: its key is free again.
  EXPECT_EQ(CallWithin<int>("bounded-test/throws", 10s, [] { return 8; }), 8);
}

// Two checks of one healthy file at once: the second must not be taken for a stuck call.
TEST(CallWithin, CallsWithOneKeyRunAtOnceWhileNoneOverran) {
  constexpr int kCalls = 8;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::optional<int>> got(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      got[i] = CallWithin<int>("bounded-test/shared", 30s, [&, i] {
        int now = ++inside;
        for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(50ms);
        --inside;
        return i;
      });
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], i);
  EXPECT_GT(most, 1);  // they overlapped, so none waited for another

  // Once one overruns, later calls with its key fail at once until it ends.
  std::atomic<bool> release{false};
  EXPECT_EQ(CallWithin<int>("bounded-test/shared", 10ms, [&] {
              while (!release) std::this_thread::sleep_for(1ms);
              return 0;
            }),
            std::nullopt);
  EXPECT_EQ(CallWithin<int>("bounded-test/shared", 10s, [] { return 1; }), std::nullopt);
  release = true;
  std::optional<int> after;
  for (int i = 0; i < 1000 && !after; ++i) {
    after = CallWithin<int>("bounded-test/shared", 10s, [] { return 2; });
    if (!after) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(after, 2);
}

}  // namespace
}  // namespace tolvanic::base
