/*
 * Checks how a heartbeat is encoded and sent, how the repeating loop carries stored errors and
 * obeys pauses, and when refusals lead to a new registration. The sending tests talk to a
 * FakePlatform that answers from a script and records the requests. Loop tests that need answers
 * run RunHeartbeat on a second thread, wait for enough requests, then raise the stop signal and
 * join before reading results. Retries there cost no time, but the loop's interval is real.
 */
#include "heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "lasterror/lasterror.h"
#include "safe/safe.h"
#include "support/capture_stdout.h"
#include "support/fake_platform.h"
#include "support/outcome.h"
#include "support/status.h"

namespace tolvanic::heartbeat {
namespace {

using testing::Answer;
using testing::CaptureStdout;
using testing::FakePlatform;
using testing::kHeartbeatPath;

// A body that does not parse gives an empty list, so the caller's comparison fails cleanly.
std::vector<std::string> keysOf(const std::string& body) {
  auto json = base::ParseJson(body);
  std::vector<std::string> keys;
  if (json) {
    for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
  }
  return keys;
}

TEST(EncodeHeartbeat, WritesTheExactBytes) {
  HeartbeatRequest full{"srv",   "tok",      1700000000, 3600,    0.37,     12.5, 0,
                        "0.3.3", "boom <x>", "ab",       1048576, 0.000001, 7,    12};
  auto body = EncodeHeartbeat(full);
  ASSERT_OK(body);
  EXPECT_EQ(
      *body,
      R"({"server_id":"srv","session_token":"tok","timestamp":1700000000,)"
      R"("uptime_seconds":3600,"load_1m":0.37,"memory_percent":12.5,"disk_root_percent":0,)"
      R"("client_version":"0.3.3","last_error":"boom \u003cx\u003e","client_fingerprint":"ab",)"
      R"("self_rss_bytes":1048576,"self_cpu_percent":0.000001,"self_goroutines":7,)"
      R"("self_open_fds":12})");

  // Empty texts drop their keys (client_version, last_error, client_fingerprint), while zero
  // numbers are still written. The CPU values pin the number format: 0.000001 stays decimal, and
  // 1e-7, ten times smaller, takes an exponent.
  HeartbeatRequest bare{"srv", "tok", 1, 0, 0, 0, 0, "", "", "", 0, 1e-7, 1, 0};
  body = EncodeHeartbeat(bare);
  ASSERT_OK(body);
  EXPECT_EQ(*body, R"({"server_id":"srv","session_token":"tok","timestamp":1,"uptime_seconds":0,)"
                   R"("load_1m":0,"memory_percent":0,"disk_root_percent":0,"self_rss_bytes":0,)"
                   R"("self_cpu_percent":1e-7,"self_goroutines":1,"self_open_fds":0})");

  // JSON has no form for NaN, so the encoder must give an error instead of a body.
  HeartbeatRequest nan = bare;
  nan.SelfCPUPercent = std::nan("");
  EXPECT_FALSE(EncodeHeartbeat(nan).has_value());
}

TEST(SendHeartbeat, PostsTheMessageWithOnlyTheContentType) {
  FakePlatform platform;
  selfproc::Reading sample{2048, 1.5, 4, 9};
  ASSERT_OK(
      sendHeartbeat(platform.url(), "srv", "tok", "0.3.3", "fp", "", sample, testing::NoWaits()));
  auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/daemon/v1/heartbeat");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_FALSE(r.HasHeader("User-Agent"));
  // last_error is missing because the call passed an empty error text. The comparison covers the
  // order of the keys as well as their names.
  EXPECT_EQ(keysOf(r.body),
            (std::vector<std::string>{"server_id", "session_token", "timestamp", "uptime_seconds",
                                      "load_1m", "memory_percent", "disk_root_percent",
                                      "client_version", "client_fingerprint", "self_rss_bytes",
                                      "self_cpu_percent", "self_goroutines", "self_open_fds"}));
  auto json = base::ParseJson(r.body);
  ASSERT_OK(json);
  EXPECT_EQ((*json)["self_rss_bytes"], 2048);
  EXPECT_EQ((*json)["self_cpu_percent"], 1.5);
  EXPECT_EQ((*json)["self_goroutines"], 4);
  EXPECT_EQ((*json)["self_open_fds"], 9);
  EXPECT_GT((*json)["uptime_seconds"].get<uint64_t>(), 0u);
  EXPECT_NEAR((*json)["timestamp"].get<int64_t>(), std::time(nullptr), 5);
}

TEST(SendHeartbeat, StatusRules) {
  struct Case {
    const char* name;
    std::vector<Answer> script;
    const char* want_error;  // nullptr: success
    size_t want_requests;
  };
  // A 204 fails although it is a 2xx, and its empty body still leaves the blank after the code.
  // The codes below 500 end the call after one request. A 5xx is sent again, up to four requests,
  // and the final error then begins with "server error" instead of "heartbeat failed".
  const Case cases[] = {
      {"200", {{200, "ignored"}}, nullptr, 1},
      {"201", {{201, ""}}, nullptr, 1},
      {"204 is a failure", {{204, ""}}, "heartbeat failed: 204 ", 1},
      {"401 quoted", {{401, "bad token"}}, "heartbeat failed: 401 bad token", 1},
      {"503 then 200", {{503, "busy"}, {200, ""}}, nullptr, 2},
      {"four 502s",
       {{502, "bad gateway"}, {502, "bad gateway"}, {502, "bad gateway"}, {502, "bad gateway"}},
       "server error: 502 bad gateway",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.Script(kHeartbeatPath, c.script);
    auto sent =
        sendHeartbeat(platform.url(), "srv", "tok", "0.3.3", "fp", "e", {}, testing::NoWaits());
    EXPECT_EQ(platform.Requests().size(), c.want_requests);
    testing::ExpectOutcome(sent, c.want_error);
  }
}

TEST(SendHeartbeat, QuotesTheStartOfAnErrorBodyReadOnlyTo64KiB) {
  FakePlatform platform;
  // The body is 100 MiB (100 << 20 bytes). Reading stops at 65536 bytes and the first 1024 are
  // quoted, so the full length is unknown and the message can only say "more than".
  platform.Script(kHeartbeatPath, {{400, "", Answer::Kind::kHuge, 100u << 20}});
  auto sent =
      sendHeartbeat(platform.url(), "srv", "tok", "0.3.3", "fp", "", {}, testing::NoWaits());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(),
            "heartbeat failed: 400 " + std::string(1024, 'x') + "... (more than 65536 bytes)");
}

// The loop at a 1 s interval: the register's message travels in exactly one heartbeat, and
// is lost with a heartbeat that fails.
TEST(RunHeartbeat, CarriesTheLastErrorOnceAndPrintsFailures) {
  FakePlatform platform;
  platform.Script(kHeartbeatPath, {{200, ""}, {409, "conflict"}, {200, ""}});
  auto reg = lasterror::New();
  base::Error first("startup tasks fetch failed: boom");
  reg->Set(&first);
  base::StopSignal stop;
  CaptureStdout out;
  const httputil::SharedIdentity identity({"srv", "tok"});
  std::thread loop([&] {
    RunHeartbeat(
        platform.url(), identity, "0.3.3", 1, "fp", [&] { return reg->Drain(); }, stop,
        testing::NoWaits());
  });
  // The first request shows that the first message has left the register. Setting the second one
  // earlier could overwrite it, as only the latest is kept.
  ASSERT_TRUE(platform.WaitForRequests(kHeartbeatPath, 1));
  base::Error lost("lost with the failed heartbeat");
  reg->Set(&lost);
  ASSERT_TRUE(platform.WaitForRequests(kHeartbeatPath, 3));
  stop.Raise();
  loop.join();

  // Another heartbeat may go out before the stop takes effect, hence at least three. The 409 is
  // not retried, so each recorded request is one heartbeat.
  auto beats = platform.Requests(kHeartbeatPath);
  ASSERT_GE(beats.size(), 3u);
  auto lastError = [](const testing::RecordedRequest& r) {
    auto json = base::ParseJson(r.body);
    return json && json->contains("last_error") ? (*json)["last_error"].get<std::string>()
                                                : std::string("<absent>");
  };
  EXPECT_EQ(lastError(beats[0]), "startup tasks fetch failed: boom");
  EXPECT_EQ(lastError(beats[1]), "lost with the failed heartbeat");
  EXPECT_EQ(lastError(beats[2]), "<absent>");
  EXPECT_EQ(reg->Drain(), "");
  EXPECT_EQ(out.Text(), "heartbeat error: heartbeat failed: 409 conflict\n");
  // The first beat comes one full period after the start.
  EXPECT_GE(beats[1].at - beats[0].at, std::chrono::milliseconds(900));
}

// A platform pushing back with 429 and Retry-After gets no heartbeat for as long as it asked,
// beyond one interval: at 1 s, the two ticks after a refusal asking for 3 s are held. A 503
// asking for a pause of 0 s holds nothing.
TEST(RunHeartbeat, HoldsHeartbeatsForTheRetryAfter) {
  FakePlatform platform;
  testing::Answer slow{429, "slow down"};
  slow.retry_after = "3";
  testing::Answer none{503, "busy"};
  none.retry_after = "0";
  // The 429 ends its heartbeat after one request. The four 503s are used up by the four attempts
  // of the next heartbeat, so requests 1 to 4 (0-based) belong together and request 5 opens the
  // one after. That is why the test waits for six.
  platform.Script(kHeartbeatPath, {slow, none, none, none, none});
  base::StopSignal stop;
  CaptureStdout out;
  const httputil::SharedIdentity identity({"srv", "tok"});
  std::thread loop([&] {
    RunHeartbeat(platform.url(), identity, "0.3.3", 1, "fp", nullptr, stop, testing::NoWaits());
  });
  ASSERT_TRUE(platform.WaitForRequests(kHeartbeatPath, 6, std::chrono::seconds(20)));
  stop.Raise();
  loop.join();

  const auto beats = platform.Requests(kHeartbeatPath);
  EXPECT_GE(beats[1].at - beats[0].at, std::chrono::milliseconds(2900)) << "two ticks held";
  EXPECT_LT(beats[5].at - beats[1].at, std::chrono::milliseconds(5500)) << "none held after 0 s";
  const std::string text = out.Text();
  const std::string held = "heartbeat held: the platform asked for a pause, ";
  EXPECT_EQ(text.find("heartbeat error: heartbeat failed: 429 slow down\n" + held), 0u) << text;
  // The ticks about 1 s and 2 s after the refusal fall inside the 3 s pause. The one at 3 s lands
  // on its edge, so two or three lines are accepted.
  size_t lines = 0;
  for (size_t at = text.find(held); at != std::string::npos; at = text.find(held, at + 1)) ++lines;
  EXPECT_GE(lines, 2u) << text;
  EXPECT_LE(lines, 3u) << text;
}

// Which heartbeats (0-based) register again, for a run of answers and registration outcomes.
TEST(RegisterSchedule, RegistersAfterTwoRefusalsAndBacksOffWhileItFails) {
  struct Case {
    const char* name;
    std::vector<int> statuses;   // one per heartbeat; 0: no answer
    std::vector<bool> outcomes;  // of the registrations in turn; past the end: failed
    std::vector<int> want;
  };
  const std::vector<int> refused_100(100, 401);
  // With nine refusals, the registration at heartbeat 1 fails, the one at 2 fails, and the one at
  // 4, two later, succeeds; 5 and 6 are then two new refusals, as are 7 and 8. With 100 refusals
  // the gaps double from 1 to 32 and stay there, which gives 64 and 96.
  const Case cases[] = {
      {"the second 401 in a row", {401, 401, 401, 200, 401}, {true}, {1}},
      {"another answer starts afresh", {401, 200, 401, 401, 401}, {true}, {3}},
      {"404 is not a refusal of the identity", {401, 404, 401, 404, 401}, {}, {}},
      {"no answer changes nothing", {401, 0, 0, 401, 401}, {true}, {3}},
      {"a success needs two new refusals",
       std::vector<int>(9, 401),
       {false, false, true, true},
       {1, 2, 4, 6, 8}},
      {"failures back off 1, 2, 4 ... heartbeats up to 32",
       refused_100,
       {},
       {1, 2, 4, 8, 16, 32, 64, 96}},
      {"a platform that answers again ends the backoff",
       {401, 401, 401, 401, 200, 401, 401, 401},
       {},
       {1, 2, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterSchedule schedule;
    std::vector<int> tried;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      if (!schedule.Observe(c.statuses[i])) continue;
      // Taken before the push, so it is the index of this registration's outcome. Registered is
      // called only after Observe returned true, and before the next heartbeat is observed.
      const size_t n = tried.size();
      tried.push_back(static_cast<int>(i));
      schedule.Registered(n < c.outcomes.size() && c.outcomes[n]);
    }
    EXPECT_EQ(tried, c.want);
  }
}

TEST(RunHeartbeat, NonPositiveIntervalFailsAsTheLoopStarts) {
  for (int64_t interval : {0, -5}) {
    SCOPED_TRACE(interval);
    auto reg = lasterror::New();
    base::StopSignal stop;
    const httputil::SharedIdentity identity({"s", "t"});
    // safe::Run hands the loop's failure to the callback as an error, which the register keeps.
    // The stop signal is not raised, so the call has to end by itself.
    safe::Run(
        "heartbeat-loop", [&](const base::Error& e) { reg->Set(&e); },
        [&] { RunHeartbeat("http://127.0.0.1:1", identity, "v", interval, "f", nullptr, stop); });
    EXPECT_TRUE(reg->Drain().starts_with(
        "goroutine panic in heartbeat-loop: non-positive interval for NewTicker\n"));
  }
}

TEST(RunHeartbeat, StopEndsAnIdleLoopPromptly) {
  base::StopSignal stop;
  const httputil::SharedIdentity identity({"s", "t"});
  // With an interval of 3600 s no tick is near, so the stop itself must wake the loop. The
  // measured time covers both Raise and join.
  std::thread loop(
      [&] { RunHeartbeat("http://127.0.0.1:1", identity, "v", 3600, "f", nullptr, stop); });
  auto started = std::chrono::steady_clock::now();
  stop.Raise();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tolvanic::heartbeat
