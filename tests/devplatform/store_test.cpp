#include "devplatform/store.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvanic::devplatform {
namespace {

TEST(StoreRefusalsTest, KeepsTheNewestRowPerServerIdWithinItsBound) {
  Store store(1);
  const size_t extra = 10;
  for (size_t i = 0; i < kMaxRefused + extra; ++i) {
    store.AddRefusal("heartbeat", "srv-" + std::to_string(i), Access::kUnknownServer, "127.0.0.1",
                     1000 + static_cast<int64_t>(i));
  }
  base::Json rows = store.Refusals(2000);
  ASSERT_EQ(rows.size(), kMaxRefused);
  EXPECT_EQ(rows.front()["server_id"], "srv-" + std::to_string(kMaxRefused + extra - 1));
  EXPECT_EQ(rows.back()["server_id"], "srv-" + std::to_string(extra)) << "the oldest went first";

  // Refused again: the same row moves to the top with its count, and nothing else goes.
  const std::string again = "srv-" + std::to_string(extra);
  store.AddRefusal("evidence", again, Access::kWrongToken, "127.0.0.2", 1999);
  rows = store.Refusals(2000);
  ASSERT_EQ(rows.size(), kMaxRefused);
  EXPECT_EQ(rows.front()["server_id"], again);
  EXPECT_EQ(rows.front()["count"], 2);
  EXPECT_EQ(rows.front()["reason"], "wrong session token");
  EXPECT_EQ(rows.front()["endpoint"], "evidence");
  EXPECT_EQ(rows.front()["age_seconds"], 1);
  EXPECT_EQ(rows.back()["server_id"], "srv-" + std::to_string(extra + 1));

  // An id is what the sender wrote: a huge one is cut, and counts as one row.
  const std::string huge(1 << 20, 'x');
  store.AddRefusal("heartbeat", huge, Access::kUnknownServer, "127.0.0.1", 2000);
  store.AddRefusal("heartbeat", huge + "y", Access::kUnknownServer, "127.0.0.1", 2000);
  rows = store.Refusals(2000);
  EXPECT_EQ(rows.front()["server_id"], std::string(kMaxRefusedIdBytes, 'x'));
  EXPECT_EQ(rows.front()["count"], 2);
}

}  // namespace
}  // namespace tolvanic::devplatform
