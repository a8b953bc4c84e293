#include "base/workers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace tolvanic::base {
namespace {

using namespace std::chrono_literals;

// Returns how many pages of [low, high) are resident.
size_t residentPages(uintptr_t low, uintptr_t high) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  low &= ~(page - 1);
  std::vector<unsigned char> in_core((high - low + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(low), high - low, in_core.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char c : in_core) resident += c & 1;
  return resident;
}

// A worker's deepest work once touched much of its stack; idle, it must not keep those pages,
// and the next work on it still runs on a sound stack.
TEST(RunOnWorker, AnIdleWorkerGivesBackTheStackItsWorkTouched) {
  constexpr size_t kTouched = 256 << 10;
  struct Touched {
    uintptr_t low, high;  // the worker's stack
    uintptr_t deep;       // where the work's buffer began
  };
  std::promise<Touched> touched;
  RunOnWorker([&] {
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ASSERT_EQ(::pthread_attr_getstack(&attr, &low, &size), 0);
    ::pthread_attr_destroy(&attr);
    volatile char deep[kTouched];
    std::memset(const_cast<char*>(deep), 1, kTouched);
    touched.set_value({reinterpret_cast<uintptr_t>(low), reinterpret_cast<uintptr_t>(low) + size,
                       reinterpret_cast<uintptr_t>(deep)});
  });
  auto [low, high, deep] = touched.get_future().get();
  // A sanitizer may keep locals on a stack of its own; then there is nothing to look at here.
  if (deep <= low || deep >= high) GTEST_SKIP() << "the buffer did not live on the stack";
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // The pages of the deep buffer, less what the wait for new work may use again.
  size_t resident = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    resident = residentPages(low, deep + kTouched - (32 << 10));
    if (resident * page <= (16 << 10)) break;
  }
  EXPECT_LE(resident * page, 16u << 10);

  std::promise<int> sum;
  RunOnWorker([&] {
    volatile char again[kTouched];
    std::memset(const_cast<char*>(again), 2, kTouched);
    int total = 0;
    for (size_t i = 0; i < kTouched; i += page) total += again[i];
    sum.set_value(total);
  });
  EXPECT_EQ(sum.get_future().get(), static_cast<int>(2 * (kTouched / page)));
}

}  // namespace
}  // namespace tolvanic::base
