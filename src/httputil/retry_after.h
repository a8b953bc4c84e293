// httputil: reading the Retry-After header of a platform's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvanic::httputil {

// A Retry-After value longer than this is not one a platform sends; it is ignored.
inline constexpr size_t kRetryAfterMaxBytes = 64;

// Returns how long the answer asks the agent to wait, from `now` (Unix seconds): a whole number
// of seconds, or an HTTP date (the IMF-fixdate form, and the two obsolete forms), 0 for a date
// already past. Returns nothing for an empty, malformed or over-long value.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now);

}  // namespace tolvanic::httputil
