// httputil: reading the Retry-After header of a platform's answer, and the pause it asks for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace tolvanic::httputil {

struct PostEnd;  // request.h

// A Retry-After value longer than this is not one a platform sends; it is ignored.
inline constexpr size_t kRetryAfterMaxBytes = 64;

// Returns how long the answer asks the agent to wait, from `now` (Unix seconds): a whole number
// of seconds, or an HTTP date (the IMF-fixdate form, and the two obsolete forms), 0 for a date
// already past. Returns nothing for an empty, malformed or over-long value.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now);

// The longest pause a Retry-After gets: a platform cannot silence an agent for longer with one
// answer. Long enough for a platform to hold a fleet to a fraction of its steady rate (each
// refused agent must stay quiet for about agents × (1 − served/asked) / refusals-a-second), short
// enough that an answer sent in error costs minutes of heartbeats, not hours; the evidence of the
// pause is kept and follows it.
inline constexpr std::chrono::seconds kRetryAfterCap{600};

// The pause a platform asked for: a Retry-After on an answer that delivered nothing (429,
// 503 ...), honoured up to kRetryAfterCap. Shared by the heartbeat and the evidence delivery:
// a platform over its rate is over it for every kind of request, and a loop that kept asking
// while the other waited would take the place the pause was meant to free. A later answer can
// lengthen the pause, never shorten it. Thread-safe.
class PlatformPause {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts or lengthens the pause when the post ended undelivered with a Retry-After of a
  // positive wait; `unix_now` reads a date.
  void Observe(const PostEnd& end, Clock::time_point now, int64_t unix_now);
  // Whole seconds left of the pause at `now` (rounded up); 0 when none.
  int64_t SecondsLeft(Clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  Clock::time_point until_{};  // guarded by mu_
};

}  // namespace tolvanic::httputil
