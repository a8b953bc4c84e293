#include "httputil/retry_after.h"

#include <gtest/gtest.h>

#include <optional>

namespace tolvanic::httputil {
namespace {

TEST(ParseRetryAfter, ReadsSecondsAndDates) {
  // 1994-11-06 08:49:37 UTC.
  constexpr int64_t kDate = 784111777;
  struct Case {
    const char* value;
    int64_t now;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"120", 0, 120},
      {"0", 0, 0},
      {"99999999999999999999999", 0, int64_t{1} << 32},  // capped, not wrapped
      {"Sun, 06 Nov 1994 08:49:37 GMT", kDate - 30, 30},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kDate - 30, 30},
      {"Sun Nov  6 08:49:37 1994", kDate - 30, 30},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kDate + 30, 0},  // already past
      {"", 0, std::nullopt},
      {"-5", 0, std::nullopt},
      {"1.5", 0, std::nullopt},
      {" 5", 0, std::nullopt},
      {"soon", 0, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", 0, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT                                              ", 0,
       std::nullopt},  // over the length bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseRetryAfter(c.value, c.now);
    std::optional<int64_t> seconds;
    if (got) seconds = got->count();
    EXPECT_EQ(seconds, c.want);
  }
}

}  // namespace
}  // namespace tolvanic::httputil
