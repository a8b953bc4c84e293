/*
 * Checks which answers are sent again, how long the waits between attempts are, and how a route
 * that is down loses its retries. Most rules are tested through run, which feeds DoWithRetry a
 * scripted client, a counting builder and a wait function that records instead of sleeping. Later
 * tests keep a PlatformReach, or a Transport and its copy, over several exchanges, because what
 * one exchange learns decides how many attempts the next one gets.
 */
#include "httputil/retry.h"

#include <gtest/gtest.h>

#include <deque>

#include "httputil/request.h"
#include "support/fake_platform.h"
#include "support/outcome.h"
#include "support/status.h"

namespace tolvanic::httputil {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Reply = base::Result<sys::HttpResponse>;

// Answers from a script, one entry per Do, and records the requests it was given.
class ScriptedClient : public sys::HttpClient {
 public:
  explicit ScriptedClient(std::deque<Reply> replies) : replies_(std::move(replies)) {}
  // The request is recorded before the script is consulted, so a call past its end still counts as
  // sent. Such a call gets an error, and a surplus attempt shows up as a wrong count.
  base::Result<sys::HttpResponse> Do(const sys::HttpRequest& request) override {
    sent.push_back(request);
    if (replies_.empty()) return base::Fail("script exhausted");
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  std::vector<sys::HttpRequest> sent;

 private:
  std::deque<Reply> replies_;
};

Reply status(int code, std::string body = "") { return sys::HttpResponse{code, std::move(body)}; }
Reply refused() { return base::Fail(R"(Post "http://127.0.0.1:1/x": connection refused)"); }

RequestBuilder postBuilder(int* calls) {
  // The counter is kept by pointer, so it must outlive the builder.
  return [calls]() -> base::Result<sys::HttpRequest> {
    ++*calls;
    return NewJsonPost("http://127.0.0.1:1/x", R"({"a":1})");
  };
}

struct Outcome {
  Reply reply;
  int builds = 0;
  std::vector<nanoseconds> waits;
  size_t sent = 0;
};

Outcome run(std::deque<Reply> script, int64_t attempts, RequestBuilder build = nullptr) {
  ScriptedClient client(std::move(script));
  Outcome out;
  // Only the default builder counts into out.builds. A test that brings its own builder must count
  // for itself, as builds stays 0.
  if (!build) build = postBuilder(&out.builds);
  out.reply = DoWithRetry(client, build, attempts, [&](nanoseconds d) { out.waits.push_back(d); });
  out.sent = client.sent.size();
  return out;
}

// Wait i lies from 2^i seconds up to, but not including, a quarter more: wait 2 is at least 4 s
// and below 5 s. The formula ignores the 30 s cap, so it fits only the first five waits; the
// scripts here cause at most three.
void expectWaitsInBounds(const std::vector<nanoseconds>& waits) {
  for (size_t i = 0; i < waits.size(); ++i) {
    const nanoseconds low = seconds(1) * (int64_t{1} << i);
    EXPECT_GE(waits[i], low) << "wait " << i;
    EXPECT_LT(waits[i], low + low / 4) << "wait " << i;
  }
}

TEST(DoWithRetry, StatusRules) {
  struct Case {
    const char* name;
    std::deque<Reply> script;
    int64_t attempts;
    size_t want_sent;
    int want_status;  // 0: an error is expected
    const char* want_error;
  };
  const Case cases[] = {
      {"zero attempts means one", {status(503, "busy")}, 0, 1, 0, "server error: 503 busy"},
      {"negative attempts mean one",
       {refused()},
       -3,
       1,
       0,
       R"(Post "http://127.0.0.1:1/x": connection refused)"},
      {"404 returned at once", {status(404, "nope"), status(200)}, 4, 1, 404, nullptr},
      {"200 after two failures",
       {refused(), status(502, "x"), status(200, "ok")},
       4,
       3,
       200,
       nullptr},
      {"four 502s",
       {status(502, "bad gateway"), status(502, "bad gateway"), status(502, "bad gateway"),
        status(502, "bad gateway")},
       4,
       4,
       0,
       "server error: 502 bad gateway"},
      {"empty 5xx body keeps the blank", {refused(), status(500)}, 2, 2, 0, "server error: 500 "},
      {"last error is the client's own",
       {status(500, "early"), refused()},
       2,
       2,
       0,
       R"(Post "http://127.0.0.1:1/x": connection refused)"},
      {"only the last 5xx is reported",
       {status(503, "first"), status(504, "second")},
       2,
       2,
       0,
       "server error: 504 second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run(c.script, c.attempts);
    EXPECT_EQ(out.sent, c.want_sent);
    // Each attempt asks the builder for a new request, and a wait comes only between two attempts,
    // so there is one wait fewer than requests and none after the last.
    EXPECT_EQ(out.builds, static_cast<int>(c.want_sent));
    EXPECT_EQ(out.waits.size(), c.want_sent - 1);
    expectWaitsInBounds(out.waits);
    if (c.want_error == nullptr) {
      ASSERT_OK(out.reply);
      EXPECT_EQ(out.reply->status, c.want_status);
    } else {
      ASSERT_FALSE(out.reply.has_value());
      EXPECT_EQ(out.reply.error().message(), c.want_error);
    }
  }
}

TEST(DoWithRetry, BuilderErrorEndsTheCallWithoutSending) {
  int builds = 0;
  // The third build fails after two refused attempts. Both waits have passed by then, since each
  // comes before the next build, and the 200 left in the script is not reached.
  RequestBuilder build = [&]() -> base::Result<sys::HttpRequest> {
    if (++builds == 3) return base::Fail("cannot build");
    return NewRequest("GET", "http://127.0.0.1:1/x");
  };
  Outcome out = run({refused(), refused(), status(200)}, 4, build);
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(out.sent, 2u);
  EXPECT_EQ(out.waits.size(), 2u);
  ASSERT_FALSE(out.reply.has_value());
  EXPECT_EQ(out.reply.error().message(), "cannot build");
}

TEST(DoWithRetry, EveryAttemptSendsTheWholeBody) {
  ScriptedClient client({status(503), status(503), status(201)});
  int builds = 0;
  auto reply = DoWithRetry(client, postBuilder(&builds), 4, [](nanoseconds) {});
  ASSERT_OK(reply);
  ASSERT_EQ(client.sent.size(), 3u);
  // A retry must not send an empty or partly used body, so all three recorded requests are
  // compared.
  for (const auto& r : client.sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"a":1})");
  }
}

TEST(DoWithRetry, QuotesTheStartAndTheLengthOfALongErrorBody) {
  std::string big(100 << 10, 'e');
  Outcome out = run({status(500, big)}, 1);
  ASSERT_FALSE(out.reply.has_value());
  EXPECT_EQ(out.reply.error().message(),
            "server error: 500 " + big.substr(0, 1024) + "... (102400 bytes)");
}

TEST(BackoffDelay, DoublesCapsAndJitters) {
  struct Case {
    int64_t n;
    nanoseconds base;
  };
  // The base doubles from 1 s to 16 s; the sixth would be 32 s and is held at 30 s. INT64_MAX
  // checks that a huge attempt number does not overflow the doubling.
  const Case cases[] = {{1, seconds(1)},   {2, seconds(2)},         {3, seconds(4)},
                        {4, seconds(8)},   {5, seconds(16)},        {6, seconds(30)},
                        {40, seconds(30)}, {INT64_MAX, seconds(30)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    bool jittered = false;
    for (int i = 0; i < 20; ++i) {
      nanoseconds d = backoffDelay(c.n);
      EXPECT_GE(d, c.base);
      EXPECT_LT(d, c.base + c.base / 4);
      // One draw may equal the base, so it is enough that one of the twenty differs. The jitter
      // goes on top of the cap, so a delay can come close to 37.5 s.
      jittered |= d != c.base;
    }
    EXPECT_TRUE(jittered);
  }
}

// Exchanges of one route in turn: after one failed every attempt, each makes a single attempt
// until an answer below 500 comes, then four again.
TEST(DoWithRetry, OneAttemptARoundWhileThePlatformIsDown) {
  struct Round {
    const char* what;
    std::deque<Reply> script;
    size_t sent;
    bool ok;
  };
  // The spare 200 in a "down" round would turn the result into a success if a second attempt were
  // made. The 401 counts as an answer and brings the four attempts back, so the next round can
  // reach its third reply.
  const std::vector<Round> rounds = {
      {"up: all four attempts", {status(503), refused(), status(503), status(503)}, 4, false},
      {"down: one 503", {status(503), status(200)}, 1, false},
      {"down: one without answer", {refused(), status(200)}, 1, false},
      {"down: a refusal is an answer", {status(401)}, 1, true},
      {"up again", {status(503), status(503), status(200)}, 3, true},
      {"a success keeps it up", {refused(), refused(), refused(), refused()}, 4, false},
      {"down once more", {refused()}, 1, false},
      {"down: answered", {status(201)}, 1, true},
  };
  // Lives outside the loop, since it carries the state from round to round while the client is new
  // each time.
  PlatformReach reach;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    ScriptedClient client(r.script);
    int builds = 0;
    auto reply = DoWithRetry(
        client, postBuilder(&builds), 4, [](nanoseconds) {}, nullptr, &reach);
    EXPECT_EQ(client.sent.size(), r.sent);
    EXPECT_EQ(reply.has_value(), r.ok);
  }
}

// The agent's loops use copies of one transport: they share what each route has shown, and
// one route's failure leaves the others their retries (a platform may refuse evidence alone).
TEST(PostWithRetry, ARouteDownMakesOneAttemptAcrossCopiesOfItsTransport) {
  testing::FakePlatform platform;
  const Transport first = testing::NoWaits();
  const Transport copy = first;
  const std::string heartbeat = platform.url() + "/daemon/v1/heartbeat";
  const std::string evidence = platform.url() + "/daemon/v1/evidence";
  platform.SetDefault("/daemon/v1/heartbeat", {503, "down"});
  platform.SetDefault("/daemon/v1/evidence", {503, "down"});
  struct Post {
    const char* what;
    const std::string& url;
    const Transport& transport;
    size_t sent;
  };
  // Made by a separate call, so it shares nothing with the other two and still has four attempts
  // on a route they know to be down.
  const Transport other = testing::NoWaits();
  for (const Post& p : std::vector<Post>{
           {"heartbeat, up", heartbeat, first, 4},
           {"heartbeat, down, from the copy", heartbeat, copy, 1},
           {"evidence, up", evidence, copy, 4},
           {"heartbeat from another transport", heartbeat, other, 4},
       }) {
    SCOPED_TRACE(p.what);
    const size_t before = platform.Requests().size();
    EXPECT_FALSE(PostWithRetry(p.url, "{}", "x", p.transport).has_value());
    EXPECT_EQ(platform.Requests().size() - before, p.sent);
  }
  // One scripted 200 comes before the default 503 takes over again. The route is down here, so the
  // post has a single attempt, which meets the 200; the copy then gets four attempts back.
  platform.Script("/daemon/v1/heartbeat", {{200, "ok"}});
  EXPECT_OK(PostWithRetry(heartbeat, "{}", "x", first));
  const size_t before = platform.Requests().size();
  EXPECT_FALSE(PostWithRetry(heartbeat, "{}", "x", copy).has_value());
  EXPECT_EQ(platform.Requests().size() - before, 4u) << "answered: up again";
}

// The one real-time test: a 503 then a 200 over loopback, the wait between them real.
TEST(DoWithRetry, RetriesAServerErrorAfterOneSecond) {
  testing::FakePlatform platform;
  platform.Script("/x", {{503, "busy"}, {200, "fine"}});
  auto client = Transport::Default().new_client();
  // No wait function is passed, so the built-in wait really sleeps.
  auto reply = DoWithRetry(
      *client, [&] { return NewRequest("GET", platform.url() + "/x"); }, 4);
  ASSERT_OK(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "fine");
  auto requests = platform.Requests("/x");
  ASSERT_EQ(requests.size(), 2u);
  auto gap = requests[1].at - requests[0].at;
  // The first wait is 1 s plus less than a quarter of jitter, hence 1250 ms, with 100 ms more for
  // the exchange itself.
  EXPECT_GE(gap, seconds(1));
  EXPECT_LT(gap, std::chrono::milliseconds(1250) + std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace tolvanic::httputil
