/*
 * Requests a URL, times the exchange and grades the answer by its status code; a failed request or
 * an unexpected status is critical.
 */
#include <chrono>

#include "base/text.h"
#include "collector/collector_internal.h"
#include "sys/http.h"

namespace tolvanic::collector {

MonitorResult CheckURL(const std::string& url, int64_t expect, int64_t timeout_seconds) {
  std::string name = "url:" + url;
  sys::Client client(timeLimit(timeout_seconds, 5));
  sys::HttpRequest request;
  request.url = url;
  request.headers_only = true;
  // A steady clock keeps a change of the system time out of the measured duration.
  auto start = std::chrono::steady_clock::now();
  auto response = client.Do(request);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  if (!response) {
    const std::string& why = response.error().message();
    return newResult(std::move(name), kStatusCritical, "request failed: " + why, why);
  }
  // An `expect` of zero or less accepts whatever status came, so even a 500 is OK; with 200
  // expected, a 204 is critical.
  if (expect <= 0 || response->status == expect) {
    return newResult(std::move(name), kStatusOK,
                     base::Sprintf("HTTP %d (took %lldms)", response->status, (long long)took));
  }
  return newResult(std::move(name), kStatusCritical,
                   base::Sprintf("got %d, expected %lld (took %lldms)", response->status,
                                 (long long)expect, (long long)took));
}

}  // namespace tolvanic::collector
