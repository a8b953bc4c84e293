/*
 * Builds the agent's HTTP requests, bounds how much of a reply is quoted or decoded, and turns the
 * end of a post into a PostEnd. A platform post flows from NewPlatformPost through NewJsonPost to
 * NewRequest, where the URL is checked, and the first error on that path ends it before a client
 * exists. PostWithRetry then hands DoWithRetry a fresh client and a builder, and sorts the answer
 * it gets back. Down routes are recorded in the transport's shared reach, so one post's failure
 * lowers the attempts of later ones.
 */
#include "httputil/request.h"

#include <malloc.h>

#include "base/text.h"
#include "sys/url.h"

namespace tolvanic::httputil {
namespace {

bool refusedForNow(int status) {
  return status == 401 || status == 403 || status == 408 || status == 425 || status == 429;
}

}  // namespace

// Built once, on first use. The reach and pause keep their default members, so callers of Default,
// and copies of it, share one record of down routes and pauses.
const Transport& Transport::Default() {
  static const Transport transport{[] { return std::make_unique<sys::Client>(kExchangeTimeout); },
                                   RealSleep};
  return transport;
}

base::Result<sys::HttpRequest> NewRequest(std::string method, std::string url) {
  // Checked before sending so that a malformed URL (control bytes, blanks) fails once,
  // as a request that cannot be made, instead of being retried.
  if (auto parsed = sys::ParseUrl(url); !parsed) {
    return base::Fail("parse " + base::Quote(url) + ": " + parsed.error().message());
  }
  sys::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Platform requests carry the server token or the session token: never to another host.
  request.same_origin_redirects_only = true;
  return request;
}

base::Result<sys::HttpRequest> NewJsonPost(std::string url, std::string body) {
  auto request = NewRequest("POST", std::move(url));
  if (!request) return request;
  request->headers.emplace_back("Content-Type", "application/json");
  request->body = std::move(body);
  return request;
}

std::string PlatformURL(std::string_view platform_url, std::string_view route) {
  return std::string(platform_url) + "/daemon/v1/" + std::string(route);
}

base::Result<sys::HttpRequest> NewPlatformPost(std::string_view platform_url,
                                               std::string_view route,
                                               base::Result<std::string> body) {
  if (!body) return base::Fail(std::move(body.error()));
  return NewJsonPost(PlatformURL(platform_url, route), std::move(*body));
}

std::string QuotedBody(const sys::HttpResponse& response) {
  const std::string& body = response.body;
  // A truncated body is marked even when short. A whole 1500-byte body gives its first 1024 bytes
  // and "... (1500 bytes)"; one cut at 65536 gives "... (more than 65536 bytes)".
  if (body.size() <= kQuoteCap && !response.truncated) return body;
  return body.substr(0, kQuoteCap) +
         base::Sprintf(response.truncated ? "... (more than %zu bytes)" : "... (%zu bytes)",
                       body.size());
}

base::Error StatusError(std::string_view prefix, const sys::HttpResponse& response) {
  // Concatenated, not formatted: the body may hold NUL bytes.
  return base::Error(std::string(prefix) + ": " + std::to_string(response.status) + " " +
                     QuotedBody(response));
}

base::Result<std::string_view> ReplyBody(const sys::HttpResponse& response) {
  if (response.truncated || response.body.size() > kReplyCap) {
    return base::Fail(base::Sprintf("reply too large: more than %zu bytes", kReplyCap));
  }
  // The view points into the response, which must outlive it.
  return std::string_view(response.body);
}

void ReleaseAfterReply(size_t bytes) {
  // Takes a size rather than the body because the body must already be freed: trimming returns
  // only free memory.
  if (bytes >= kTrimAfterBytes) ::malloc_trim(0);
}

void WriteIdentity(base::JsonWriter& writer, const std::string& server_id,
                   const std::string& session_token, int64_t timestamp) {
  writer.Member("server_id", server_id);
  writer.Member("session_token", session_token);
  writer.Member("timestamp", timestamp);
}

base::Status PostWithRetry(const sys::HttpRequest& request, std::string_view failed_prefix,
                           const Transport& transport, PostEnd* end) {
  PostEnd ignored;
  if (end == nullptr) end = &ignored;
  *end = PostEnd();
  // A copy per attempt: sending consumes the body.
  auto build = [&]() -> base::Result<sys::HttpRequest> {
    sys::HttpRequest attempt = request;
    attempt.body_cap = kErrorBodyCap;
    // Accepted once the status is in: an answer whose body never ends is still a success.
    attempt.settled_by_headers = {200, 201};
    return attempt;
  };
  auto client = transport.new_client();
  // On failure this keeps the last attempt's Retry-After, while outcome and status stay at the
  // reset values, kUndelivered and 0.
  auto response =
      DoWithRetry(*client, build, 4, transport.sleep, &end->retry_after, transport.reach.get());
  if (!response) return base::Fail(std::move(response.error()));
  end->status = response->status;
  end->retry_after = std::move(response->retry_after);
  if (response->status == 200 || response->status == 201) {
    end->outcome = PostOutcome::kAccepted;
    return {};
  }
  // Only statuses below 500 get here, each without a further attempt: 429 is undelivered, left for
  // a later post, while 204 or 404 is refused.
  end->outcome =
      refusedForNow(response->status) ? PostOutcome::kUndelivered : PostOutcome::kRefused;
  return base::Fail(StatusError(failed_prefix, *response));
}

base::Status PostWithRetry(const std::string& url, const std::string& body,
                           std::string_view failed_prefix, const Transport& transport,
                           PostEnd* end) {
  auto request = NewJsonPost(url, body);
  if (!request) {
    // The other overload, which does the reset, is not reached here; a reused PostEnd would keep
    // the previous post's outcome.
    if (end != nullptr) *end = PostEnd();
    return base::Fail(std::move(request.error()));
  }
  return PostWithRetry(*request, failed_prefix, transport, end);
}

}  // namespace tolvanic::httputil
