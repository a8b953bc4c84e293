// httputil: reading the Retry-After header of a platform's answer, and the pause it asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "httputil/request.h"

namespace tolvanic::httputil {

// A Retry-After value longer than this is not one a platform sends; it is ignored.
inline constexpr size_t kRetryAfterMaxBytes = 64;

// Returns how long the answer asks the agent to wait, from `now` (Unix seconds): a whole number
// of seconds, or an HTTP date (the IMF-fixdate form, and the two obsolete forms), 0 for a date
// already past. Returns nothing for an empty, malformed or over-long value.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now);

// The pause a platform asked one loop for: a Retry-After on an answer that delivered nothing
// (429, 503 ...), honoured up to `cap`, the loop's own interval, so a platform cannot silence a
// loop for longer than that. Used by one thread.
class RetryAfterPause {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RetryAfterPause(std::chrono::seconds cap) : cap_(cap) {}
  // Starts a pause when the post ended undelivered with a Retry-After of a positive wait;
  // `unix_now` reads a date.
  void Observe(const PostEnd& end, Clock::time_point now, int64_t unix_now);
  // Whole seconds left of the pause at `now` (rounded up); 0 when none.
  int64_t SecondsLeft(Clock::time_point now) const;

 private:
  std::chrono::seconds cap_;
  Clock::time_point until_{};
};

}  // namespace tolvanic::httputil
