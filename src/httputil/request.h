// httputil: building platform requests and reading their replies within bounds, and the
// transport (HTTP client factory and sleeper) every exchange goes through.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"
#include "httputil/retry.h"
#include "httputil/retry_after.h"
#include "sys/http.h"

namespace tolvanic::httputil {

// A reply the agent decodes (a task set, a registration) is read up to this many bytes; a
// longer one fails to decode. About 20,000 monitors: ten times the largest task set seen in use
// (2,000 monitors, about 400 KB), while what one reply, or an error body on each attempt, makes
// the agent hold for a moment stays a few MiB.
inline constexpr size_t kReplyCap = 4 << 20;
// After handling a reply of at least this many bytes, the memory it took is handed back to the
// system: the allocator would otherwise keep the pages of one large reply for good.
inline constexpr size_t kTrimAfterBytes = 256 << 10;

// Hands the free memory of every heap back to the system (malloc_trim) when `bytes`, the size
// of a reply just handled and freed, is at least kTrimAfterBytes; else does nothing.
void ReleaseAfterReply(size_t bytes);
// An error body quoted in a message is cut to this many bytes, followed by its length: enough
// for any platform's own error text, while a body of any size makes a line of about 1 KiB.
inline constexpr size_t kQuoteCap = 1 << 10;
// The answer to a post, and an error answer to any exchange, is read up to this many bytes: its
// status decides, its body is only quoted, and this much gives the length of any short body
// exactly.
inline constexpr size_t kErrorBodyCap = 64 << 10;
// The overall limit of one exchange.
inline constexpr std::chrono::seconds kExchangeTimeout{10};

// How exchanges reach the platform: a fresh client per exchange, the wait between attempts, and
// what the exchanges have seen of the platform: routes down, a pause asked for (shared by
// copies). Tests swap in short time limits or a recording sleeper.
struct Transport {
  std::function<std::unique_ptr<sys::HttpClient>()> new_client;
  Sleeper sleep;
  std::shared_ptr<PlatformReach> reach = std::make_shared<PlatformReach>();
  std::shared_ptr<PlatformPause> pause = std::make_shared<PlatformPause>();

  // Returns the real transport: a sys::Client with the 10 s limit, real sleeps.
  static const Transport& Default();
};

// One exchange on a client: a single Do, or DoWithRetry.
using Exchange = std::function<base::Result<sys::HttpResponse>(sys::HttpClient&)>;

// Runs `exchange` on a new client of the transport, hands the reply to `decode` once that
// client is gone (it may hold buffers of the reply), and then gives the memory of a large reply
// back to the system (ReleaseAfterReply of the body's size). Returns decode's result, or the
// exchange's error unchanged, after releasing as for a reply at kReplyCap: error bodies may
// have been read up to the cap on each attempt.
template <class Decode>
auto ExchangeAndDecode(const Transport& transport, const Exchange& exchange, Decode&& decode)
    -> std::invoke_result_t<Decode, sys::HttpResponse> {
  auto response = [&] {
    auto client = transport.new_client();
    return exchange(*client);
  }();
  if (!response) {
    ReleaseAfterReply(kReplyCap);
    return base::Fail(std::move(response.error()));
  }
  const size_t bytes = response->body.size();
  auto decoded = std::forward<Decode>(decode)(std::move(*response));
  ReleaseAfterReply(bytes);
  return decoded;
}

// Returns a request for the URL, or the error `parse "URL": REASON` when it is not a
// well-formed absolute URL (nothing is sent then).
[[nodiscard]] base::Result<sys::HttpRequest> NewRequest(std::string method, std::string url);
// Returns a POST of the JSON bytes with Content-Type "application/json".
[[nodiscard]] base::Result<sys::HttpRequest> NewJsonPost(std::string url, std::string body);
// Returns the URL of the platform's agent route: PLATFORM_URL/daemon/v1/ROUTE.
std::string PlatformURL(std::string_view platform_url, std::string_view route);
// Returns the JSON POST of an encoded message to PlatformURL(platform_url, route), or the
// encoder's error (nothing to send) or NewRequest's.
[[nodiscard]] base::Result<sys::HttpRequest> NewPlatformPost(std::string_view platform_url,
                                                             std::string_view route,
                                                             base::Result<std::string> body);

// Returns the body as it is quoted in an error message: whole when it has at most kQuoteCap
// bytes, else its first kQuoteCap bytes followed by "... (N bytes)", or "... (more than N
// bytes)" when the reply was cut at N.
std::string QuotedBody(const sys::HttpResponse& response);
// Returns the error "PREFIX: STATUS BODY" (the body quoted within the cap).
base::Error StatusError(std::string_view prefix, const sys::HttpResponse& response);
// Returns the body for decoding, or an error when the reply was cut at the cap.
[[nodiscard]] base::Result<std::string_view> ReplyBody(const sys::HttpResponse& response);

// Writes the three keys every report opens with: server_id, session_token and timestamp.
void WriteIdentity(base::JsonWriter& writer, const std::string& server_id,
                   const std::string& session_token, int64_t timestamp);

// How a post ended: accepted (200 or 201); undelivered, which is worth sending again: no answer,
// 5xx on every attempt, or a refusal for now: 408, 425 and 429 (come back later), 401 and 403
// (the identity is being renewed, or the platform redeployed); or refused for good (any other
// status below 500).
enum class PostOutcome { kAccepted, kRefused, kUndelivered };

// What a post ended with.
struct PostEnd {
  PostOutcome outcome = PostOutcome::kUndelivered;
  int status = 0;  // of the answer taken; 0 when there was none (no answer, or 5xx throughout)
  std::string retry_after{};  // of the answer taken, or of the last 5xx; empty when absent
};

// Sends the POST with up to 4 attempts and accepts 200 and 201 as soon as their headers are in
// (their body does not matter); another answer's body is read only as far as an error may
// quote it. Returns the retry's error or "FAILED_PREFIX: %d %s" for any other status (e.g.
// "heartbeat failed: 204 "); `end`, when given, receives how it ended.
[[nodiscard]] base::Status PostWithRetry(const sys::HttpRequest& request,
                                         std::string_view failed_prefix, const Transport& transport,
                                         PostEnd* end = nullptr);
// Posts the JSON bytes to the URL as above; a malformed URL fails with NewRequest's error
// (undelivered, nothing sent).
[[nodiscard]] base::Status PostWithRetry(const std::string& url, const std::string& body,
                                         std::string_view failed_prefix, const Transport& transport,
                                         PostEnd* end = nullptr);

}  // namespace tolvanic::httputil
