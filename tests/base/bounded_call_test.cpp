#include "base/bounded_call.h"

#include <gtest/gtest.h>

#include <stdexcept>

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

}  // namespace
}  // namespace tolvanic::base
