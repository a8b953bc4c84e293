/*
 * Checks how a Retry-After value is read and how such waits add up to one pause for the platform.
 * ParseRetryAfter takes the current time as an argument and the pause takes explicit time points,
 * so no test here sleeps or depends on the clock.
 */
#include "httputil/retry_after.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "httputil/request.h"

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
  // A date gives its distance from now: 30 s before it the answer is 30, and 30 s after it 0
  // rather than a negative wait. Zero is a valid wait and differs from nullopt, which means that
  // the value could not be read.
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

// One pause for every loop: what an answer asks for, capped at ten minutes, lengthened by a
// later answer and never shortened, and seen through every copy of a transport.
TEST(PlatformPause, HoldsWhatTheLatestAnswersAskForUpToTenMinutes) {
  using std::chrono::seconds;
  struct Answered {
    PostOutcome outcome;
    const char* retry_after;
    int64_t at;  // seconds after the start
  };
  struct Case {
    const char* name;
    std::vector<Answered> answers;
    int64_t left_at_start;  // seconds left at the start
  };
  // The pause ends at the latest end asked for. After 30 s at time 0, a wait of 5 s at time 10
  // would end at 15 and changes nothing, while 60 s at time 10 moves the end to 70.
  const Case cases[] = {
      {"an hour asked", {{PostOutcome::kUndelivered, "3600", 0}}, 600},
      {"a refusal for good asks for nothing", {{PostOutcome::kRefused, "30", 0}}, 0},
      {"an accepted answer asks for nothing", {{PostOutcome::kAccepted, "30", 0}}, 0},
      {"a shorter wait later does not shorten it",
       {{PostOutcome::kUndelivered, "30", 0}, {PostOutcome::kUndelivered, "5", 10}},
       30},
      {"a longer wait later lengthens it",
       {{PostOutcome::kUndelivered, "30", 0}, {PostOutcome::kUndelivered, "60", 10}},
       70},
      {"0 and malformed waits ask for nothing",
       {{PostOutcome::kUndelivered, "0", 0}, {PostOutcome::kUndelivered, "soon", 0}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport transport;
    // Copied before any answer is observed, so it can only show the pause if both transports share
    // one object.
    const Transport copy = transport;
    const PlatformPause::Clock::time_point start{};
    for (const auto& a : c.answers) {
      PostEnd end;
      end.outcome = a.outcome;
      end.retry_after = a.retry_after;
      transport.pause->Observe(end, start + seconds(a.at), 0);
    }
    EXPECT_EQ(copy.pause->SecondsLeft(start), c.left_at_start);
    // The end itself is already outside the pause.
    EXPECT_EQ(copy.pause->SecondsLeft(start + seconds(c.left_at_start)), 0);
  }
}

}  // namespace
}  // namespace tolvanic::httputil
