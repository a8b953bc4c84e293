#include "base/stop.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace tolvanic::base {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, WakesEveryWaiterAndStaysRaised) {
  StopSignal stop;
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (stop.WaitUntil(std::chrono::steady_clock::now() + 60s)) ++woke;
    });
  }
  stop.Raise();
  stop.Raise();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(stop.Raised());
}

TEST(Ticker, HugePeriodsAreCappedAndNonPositiveOnesKept) {
  EXPECT_EQ(SecondsPeriod(30), std::chrono::seconds(30));
  EXPECT_EQ(SecondsPeriod(0), std::chrono::seconds(0));
  EXPECT_EQ(SecondsPeriod(-5), std::chrono::seconds(-5));
  auto huge = SecondsPeriod(std::numeric_limits<int64_t>::max());
  EXPECT_GT(huge, std::chrono::hours(24 * 365 * 99));
  EXPECT_NO_THROW(Ticker{huge});
}

TEST(Ticker, RejectsNonPositivePeriods) {
  EXPECT_THROW(Ticker(0s), std::invalid_argument);
  EXPECT_THROW(Ticker(-1s), std::invalid_argument);
}

TEST(Ticker, FirstTickAfterOnePeriodAndNoPileUp) {
  StopSignal stop;
  auto start = std::chrono::steady_clock::now();
  Ticker ticker(50ms);
  ASSERT_TRUE(ticker.Wait(stop));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(ticker.Overdue());

  // A consumer busy for several periods finds exactly one tick waiting, overdue, then the grid.
  std::this_thread::sleep_for(180ms);
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticker.Wait(stop));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20ms);
  EXPECT_TRUE(ticker.Overdue());
  before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticker.Wait(stop));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 5ms);
  EXPECT_FALSE(ticker.Overdue());

  stop.Raise();
  EXPECT_FALSE(ticker.Wait(stop));
}

// A round deferred to a random moment keeps a whole period to the next tick, where the grid
// point would have come moments after it.
TEST(Ticker, ADeferredRoundKeepsAWholePeriodToTheNext) {
  StopSignal stop;
  Ticker ticker(100ms);
  ASSERT_TRUE(ticker.Wait(stop));
  ASSERT_TRUE(ticker.Defer(stop, 80ms));
  const auto deferred = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticker.Wait(stop));
  EXPECT_GE(std::chrono::steady_clock::now() - deferred, 95ms);
  EXPECT_FALSE(ticker.Overdue());

  stop.Raise();
  EXPECT_FALSE(ticker.Defer(stop, 10s)) << "the stop ends the wait";
}

TEST(Wakeup, FiresItsTickerAtOnceAndLeavesTheGridAndOtherTickers) {
  StopSignal stop;
  Wakeup wake(stop);
  const auto start = std::chrono::steady_clock::now();
  Ticker woken(10s);
  Ticker other(300ms);
  std::thread other_waiter([&] {
    ASSERT_TRUE(other.Wait(stop));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "woken by another's wake-up";
  });

  std::thread requester([&] {
    std::this_thread::sleep_for(50ms);
    wake.Request();
  });
  ASSERT_TRUE(woken.Wait(wake));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  requester.join();

  // Requests made while the consumer is busy are kept, several as one.
  wake.Request();
  wake.Request();
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(woken.Wait(wake));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  other_waiter.join();

  // The stop wins over a waiting request.
  wake.Request();
  stop.Raise();
  EXPECT_FALSE(woken.Wait(wake));
}

TEST(Wakeup, AtAGridPointServesThatTick) {
  StopSignal stop;
  Wakeup wake(stop);
  Ticker ticker(300ms);
  std::this_thread::sleep_for(400ms);
  wake.Request();
  ASSERT_TRUE(ticker.Wait(wake));
  // The tick at 300 ms was served by the wake-up: the next one is at 600 ms, not at once.
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticker.Wait(wake));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
}

}  // namespace
}  // namespace tolvanic::base
