/*
 * Checks that the register holds a single message, that draining empties it, and that this also
 * holds while several threads write. A newer message replaces an undrained one, so messages may be
 * lost but must not come out twice.
 */
#include "lasterror/lasterror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tolvanic::lasterror {
namespace {

TEST(Register, KeepsOnlyTheLatestMessageUntilDrained) {
  auto reg = New();
  EXPECT_EQ(reg->Drain(), "");

  base::Error a("A"), b("B");
  reg->Set(&a);
  reg->Set(&b);
  reg->Set(nullptr);  // none leaves B in place
  EXPECT_EQ(reg->Drain(), "B");
  EXPECT_EQ(reg->Drain(), "");
}

TEST(Register, EachMessageIsDrainedAtMostOnceUnderConcurrency) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 500;
  auto reg = New();
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Writer and index make each text unique, so a repeated text can only come from a double
        // drain.
        base::Error e("writer " + std::to_string(w) + " error " + std::to_string(i));
        reg->Set(&e);
        reg->Set(nullptr);
      }
      --writers_left;
    });
  }
  std::vector<std::string> drained;
  while (writers_left > 0) {
    if (std::string msg = reg->Drain(); !msg.empty()) drained.push_back(msg);
  }
  for (auto& t : writers) t.join();
  // With the writers joined, this collects a last message set after the loop's final drain.
  if (std::string msg = reg->Drain(); !msg.empty()) drained.push_back(msg);

  std::set<std::string> unique(drained.begin(), drained.end());
  EXPECT_EQ(unique.size(), drained.size()) << "a message was drained twice";
  EXPECT_FALSE(drained.empty());
  for (const auto& msg : drained) EXPECT_EQ(msg.rfind("writer ", 0), 0u) << msg;
  EXPECT_EQ(reg->Drain(), "");
}

}  // namespace
}  // namespace tolvanic::lasterror
