#include "httputil/retry.h"

#include <sys/random.h>

#include <algorithm>
#include <thread>

#include "httputil/request.h"

namespace tolvanic::httputil {
namespace {

constexpr std::chrono::nanoseconds kBaseDelay = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kDelayCap = std::chrono::seconds(30);

// Returns a uniform draw in [0, bound) from the kernel's secure source, or 0 when it fails.
int64_t secureUniform(int64_t bound) {
  // Rejection sampling keeps the draw uniform: values at or above the largest multiple of
  // bound are drawn again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % static_cast<uint64_t>(bound);
  for (int tries = 0; tries < 64; ++tries) {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) return 0;
    if (v < limit) return static_cast<int64_t>(v % static_cast<uint64_t>(bound));
  }
  return 0;
}

// Returns the route of a URL: all before its query.
std::string_view routeOf(std::string_view url) { return url.substr(0, url.find('?')); }

}  // namespace

int64_t PlatformReach::Attempts(std::string_view url, int64_t wanted) const {
  std::lock_guard lock(mu_);
  return std::ranges::find(down_, routeOf(url)) != down_.end() ? 1 : wanted;
}

void PlatformReach::Answered(std::string_view url) {
  std::lock_guard lock(mu_);
  std::erase(down_, routeOf(url));
}

void PlatformReach::Failed(std::string_view url) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(down_, routeOf(url)) == down_.end()) down_.emplace_back(routeOf(url));
}

void RealSleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

std::chrono::nanoseconds backoffDelay(int64_t n) {
  std::chrono::nanoseconds d = kDelayCap;
  // 2^5 s already passes the cap; the shift stays small for any n.
  if (n <= 5) d = std::min(kDelayCap, kBaseDelay * (int64_t{1} << std::max<int64_t>(n - 1, 0)));
  const int64_t q = d.count() / 4;
  if (q <= 0) return d;
  return d + std::chrono::nanoseconds(secureUniform(q));
}

std::chrono::nanoseconds RandomOffset(std::chrono::nanoseconds bound) {
  if (bound.count() <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(secureUniform(bound.count()));
}

base::Result<sys::HttpResponse> DoWithRetry(sys::HttpClient& client, const RequestBuilder& build,
                                            int64_t max_attempts, const Sleeper& sleep,
                                            std::string* last_retry_after, PlatformReach* reach) {
  int64_t attempts = max_attempts <= 0 ? 1 : max_attempts;
  std::string url;  // the first request's: its route is what `reach` keeps
  base::Error last("no attempt made");
  std::string ignored;
  if (last_retry_after == nullptr) last_retry_after = &ignored;
  for (int64_t i = 0; i < attempts; ++i) {
    if (i > 0) sleep(backoffDelay(i));
    // The builder runs on every attempt: a request carries its own copy of the body.
    auto request = build();
    if (!request) return base::Fail(std::move(request.error()));
    if (i == 0 && reach != nullptr) {
      url = request->url;
      attempts = reach->Attempts(url, attempts);
    }
    last_retry_after->clear();
    auto response = client.Do(*request);
    if (!response) {
      last = std::move(response.error());
      continue;
    }
    if (response->status < 500) {
      if (reach != nullptr) reach->Answered(url);
      return response;
    }
    last = StatusError("server error", *response);
    *last_retry_after = std::move(response->retry_after);
    // Only the quote is kept; an error body read up to the cap goes back before the next try.
    const size_t bytes = response->body.size();
    std::string().swap(response->body);
    ReleaseAfterReply(bytes);
  }
  if (reach != nullptr) reach->Failed(url);
  return base::Fail(std::move(last));
}

}  // namespace tolvanic::httputil
