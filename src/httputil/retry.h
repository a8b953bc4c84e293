// httputil: the single retry policy for platform exchanges: up to N attempts, server
// failures (no answer, status 500 and above) retried after a jittered exponential backoff.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/http.h"

namespace tolvanic::httputil {

// Builds one complete request; called afresh for every attempt.
using RequestBuilder = std::function<base::Result<sys::HttpRequest>()>;
// Blocks the calling thread for the duration.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// Sleeps with std::this_thread::sleep_for.
void RealSleep(std::chrono::nanoseconds d);

// Returns the wait before attempt n + 1 (n >= 1): 1 s doubled per attempt, capped at 30 s,
// plus a secure random jitter in [0, d/4). A failed random draw only drops the jitter.
std::chrono::nanoseconds backoffDelay(int64_t n);

// Returns a secure uniform draw in [0, bound): an offset that keeps agents which started
// together from doing the same thing in the same second. 0 for a bound <= 0 or a failed draw.
std::chrono::nanoseconds RandomOffset(std::chrono::nanoseconds bound);

// Which of the platform's routes are down as far as their exchanges can tell: once an exchange
// of a route failed every attempt, the next ones of that route make a single attempt a round
// until one is answered. A fleet waiting out an outage then sends a request a round, not four,
// and has no retries in flight to land together the moment the platform recovers. Routes are
// told apart by the URL before its query; copies of a transport share one. Thread-safe.
class PlatformReach {
 public:
  // Returns the attempts an exchange of the URL wanting `wanted` makes now.
  int64_t Attempts(std::string_view url, int64_t wanted) const;
  // An answer below 500 came: the route is up.
  void Answered(std::string_view url);
  // An exchange of the URL failed all its attempts: no answer, or 5xx throughout.
  void Failed(std::string_view url);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> down_;  // routes; at most one per route the agent uses
};

// Sends the request built by `build` up to max_attempts times (<= 0 means 1; 1 while `reach`,
// when given, says the request's route is down) and returns the first response whose status is
// below 500. A builder error is returned at once. After the last attempt returns the client's own
// error, or "server error: %d %s" with the status and the (capped) body of the last 5xx answer.
// Waits backoffDelay(i) before attempt i + 1 through `sleep`; never before the first attempt or
// after the last. `last_retry_after`, when given, receives the Retry-After of the last
// attempt's 5xx answer (empty otherwise). Tells `reach` how the exchange ended.
[[nodiscard]] base::Result<sys::HttpResponse> DoWithRetry(sys::HttpClient& client,
                                                          const RequestBuilder& build,
                                                          int64_t max_attempts,
                                                          const Sleeper& sleep = RealSleep,
                                                          std::string* last_retry_after = nullptr,
                                                          PlatformReach* reach = nullptr);

}  // namespace tolvanic::httputil
