#include "httputil/retry_after.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

#include "httputil/request.h"

namespace tolvanic::httputil {
namespace {

// Seconds beyond this are capped: far more than any wait the agent honours, and far from
// overflowing a time point.
constexpr int64_t kMaxSeconds = int64_t{1} << 32;

std::optional<int64_t> parseDate(const std::string& value) {
  // strptime reads day and month names in the C locale, which the agent never changes.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(value.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now) {
  if (value.empty() || value.size() > kRetryAfterMaxBytes) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t seconds = kMaxSeconds;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc::result_out_of_range) seconds = kMaxSeconds;
    return std::chrono::seconds(std::min(seconds, kMaxSeconds));
  }
  auto at = parseDate(std::string(value));
  if (!at) return std::nullopt;
  return std::chrono::seconds(std::clamp<int64_t>(*at - now, 0, kMaxSeconds));
}

void PlatformPause::Observe(const PostEnd& end, Clock::time_point now, int64_t unix_now) {
  if (end.outcome != PostOutcome::kUndelivered) return;
  const auto wait = ParseRetryAfter(end.retry_after, unix_now);
  if (!wait || *wait <= std::chrono::seconds(0)) return;
  const auto until = now + std::min(*wait, kRetryAfterCap);
  std::lock_guard lock(mu_);
  until_ = std::max(until_, until);
}

int64_t PlatformPause::SecondsLeft(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (now >= until_) return 0;
  return std::chrono::ceil<std::chrono::seconds>(until_ - now).count();
}

}  // namespace tolvanic::httputil
