/*
 * Runs Register against a FakePlatform and checks both directions of the exchange: the exact bytes
 * that go out, and how each status, body or broken connection comes back as a reply or an error.
 * Table rows build their own platform, so recorded requests and set answers do not carry over
 * between rows. The request counts matter as much as the outcomes, since they show that Register
 * makes a single attempt and leaves retrying to its caller.
 */
#include "registration/registration.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"
#include "support/machine_arch.h"
#include "support/outcome.h"
#include "support/status.h"

namespace tolvanic::registration {
namespace {

using testing::Answer;
using testing::FakePlatform;
using testing::kRegisterPath;
using testing::MachineArch;

// Replaces ARCH in a wanted body with the architecture of the machine running the test, which
// is the one the agent was built for: "amd64" natively, "arm64" under emulation.
std::string withMachineArch(std::string body) {
  // The body must contain ARCH: without it find gives npos and replace throws std::out_of_range.
  // The first occurrence alone is replaced, and 4 is the length of the placeholder.
  return body.replace(body.find("ARCH"), 4, MachineArch());
}

TEST(Register, SendsTheRequestBytesAndOnlyTheContentType) {
  struct Case {
    const char* name;
    const char* version;
    const char* fingerprint;
    const char* want_body;
  };
  const Case cases[] = {
      {"full", "0.3.3", "ab12",
       R"({"token":"t\u003c\u0026\u003e","hostname":"web-1","ip_address":"10.0.0.5","os":"linux","arch":"ARCH","client_version":"0.3.3","client_fingerprint":"ab12"})"},
      {"empty version kept, empty fingerprint left out", "", "",
       R"({"token":"t\u003c\u0026\u003e","hostname":"web-1","ip_address":"10.0.0.5","os":"linux","arch":"ARCH","client_version":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    ASSERT_OK(Register(platform.url(), "t<&>", "web-1", "10.0.0.5", c.version, c.fingerprint));
    auto requests = platform.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/daemon/v1/register");
    // Compared as text rather than parsed, so key order, spacing and escaping are all part of what
    // is checked.
    EXPECT_EQ(r.body, withMachineArch(c.want_body));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("User-Agent"));
  }
}

TEST(Register, StatusAndReplyRules) {
  struct Case {
    const char* name;
    Answer answer;
    const char* want_error;  // nullptr: success; a trailing '*' matches a prefix
    // Rows may stop early and take these defaults, which also makes them claims: the "s3" row
    // expects an empty session token, and "{}" expects both fields empty.
    const char* want_server_id = "";
    const char* want_token = "";
  };
  // Success means 200 or 201, not the whole 2xx range: 204 fails. An empty error body still leaves
  // the space after the status, as in "401 ". The huge reply is 100 << 20 = 104857600 bytes, well
  // past the 4194304 (4 << 20) at which reading gives up.
  const Case cases[] = {
      {"201 accepted", {201, R"({"server_id":"s1","session_token":"k1"})"}, nullptr, "s1", "k1"},
      {"200 accepted, keys without regard to case",
       {200, R"({"SERVER_ID":"s2","Session_Token":"k2"})"},
       nullptr,
       "s2",
       "k2"},
      {"text after the value is never read",
       {200, R"({"server_id":"s3"} trailing {)"},
       nullptr,
       "s3"},
      {"empty object", {200, "{}"}, nullptr},
      {"503 not retried", {503, "busy"}, "register failed: 503 busy"},
      {"401 with an empty body", {401, ""}, "register failed: 401 "},
      {"204 is a failure", {204, ""}, "register failed: 204 "},
      {"empty 200 body", {200, ""}, "json: parse error*"},
      {"not JSON", {200, "<html>"}, "json: parse error*"},
      {"interval as a string",
       {200, R"({"server_id":"s","config":{"heartbeat_interval_seconds":"30"}})"},
       "json: cannot unmarshal string into field heartbeat_interval_seconds of type int64"},
      {"reply of the wrong type", {200, "[1,2]"}, "json: cannot unmarshal array into an object"},
      {"huge reply",
       {200, "", Answer::Kind::kHuge, 100u << 20},
       "reply too large: more than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.SetDefault(kRegisterPath, c.answer);
    auto reply = Register(platform.url(), "t", "h", "127.0.0.1", "0.3.3", "f");
    // Checked before the outcome, so it covers successes and failures alike: even a 503 leads to
    // one request.
    EXPECT_EQ(platform.Requests().size(), 1u);
    if (c.want_error == nullptr) {
      ASSERT_OK(reply);
      EXPECT_EQ(reply->ServerID, c.want_server_id);
      EXPECT_EQ(reply->SessionToken, c.want_token);
      continue;
    }
    testing::ExpectOutcome(reply, c.want_error);
  }
}

// Monitors tells a list apart from no list: an array gives a value with its elements, whatever
// keys they hold, while JSON null gives no value at all.
TEST(Register, KeepsTheConfigMonitorsAsJson) {
  FakePlatform platform;
  platform.SetDefault(kRegisterPath, {201, R"({"server_id":"s","session_token":"k","config":{
                        "heartbeat_interval_seconds":15,"report_interval_seconds":45,"role":"db",
                        "monitors":[{"type":"service","name":"nginx"},{"type":"port"}]}})"});
  auto reply = Register(platform.url(), "t", "h", "127.0.0.1", "0.3.3", "f");
  ASSERT_OK(reply);
  EXPECT_EQ(reply->Config.HeartbeatIntervalSeconds, 15);
  EXPECT_EQ(reply->Config.ReportIntervalSeconds, 45);
  EXPECT_EQ(reply->Config.Role, "db");
  ASSERT_TRUE(reply->Config.Monitors.has_value());
  EXPECT_EQ(reply->Config.Monitors->size(), 2u);

  // Replaces the answer set above on the same platform. This reply also lacks the ids, the
  // intervals and the role, and must still decode.
  platform.SetDefault(kRegisterPath, {201, R"({"config":{"monitors":null}})"});
  auto no_monitors = Register(platform.url(), "t", "h", "127.0.0.1", "0.3.3", "f");
  ASSERT_OK(no_monitors);
  EXPECT_FALSE(no_monitors->Config.Monitors.has_value());
}

// A hostile reply: config.monitors nests arrays a million deep (about 2 MB).
TEST(Register, NestingPastTheDecodersLimitIsADecodeError) {
  struct Case {
    std::string_view name;
    size_t depth;  // arrays inside "monitors", which is itself inside two objects
    bool ok;
  };
  // The outer object and config use up two levels, so kMaxJsonDepth - 2 arrays reach the limit
  // exactly and one more array goes over it.
  const Case cases[] = {
      {"at the limit", base::kMaxJsonDepth - 2, true},
      {"one past", base::kMaxJsonDepth - 1, false},
      {"a million deep", 1000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    // Opening and closing brackets match, so depth is the sole reason to fail. A million levels
    // make about 2,000,000 bytes, which stays under the 4194304-byte reply limit; a much deeper
    // case would hit that limit first and test something else.
    platform.SetDefault(kRegisterPath,
                        {201, R"({"server_id":"s","session_token":"k","config":{"monitors":)" +
                                  std::string(c.depth, '[') + std::string(c.depth, ']') + "}}"});
    auto reply = Register(platform.url(), "t", "h", "127.0.0.1", "0.3.3", "f");
    if (c.ok) {
      ASSERT_OK(reply);
      EXPECT_TRUE(reply->Config.Monitors.has_value());
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().message(), "json: exceeded max depth");
    }
  }
}

TEST(Register, ConnectionFailuresComeBackAsTheClientsError) {
  FakePlatform platform;
  // The scripted reply is valid and would succeed if it arrived whole, so the error can come just
  // from the cut. Its wording is not pinned, merely that there is some.
  platform.Script(kRegisterPath,
                  {{200, R"({"server_id":"s1","session_token":"k1"})", Answer::Kind::kCutMidBody}});
  auto cut = Register(platform.url(), "t", "h", "127.0.0.1", "0.3.3", "f");
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().message(), "");

  platform.Script(kRegisterPath, {{200, "", Answer::Kind::kNeverAnswer}});
  // The 500 ms given to the transport keeps this case short; the request that gets no answer must
  // end in an error naming a timeout.
  auto silent = Register(platform.url(), "t", "h", "127.0.0.1", "0.3.3", "f",
                         testing::NoWaits(std::chrono::milliseconds(500)));
  ASSERT_FALSE(silent.has_value());
  EXPECT_NE(silent.error().message().find("timeout"), std::string::npos)
      << silent.error().message();
  EXPECT_EQ(platform.Requests().size(), 2u);  // one attempt each

  // Goes past the fake platform to a loopback port where nothing is expected to listen, which is
  // why the request count is checked before it.
  auto refused = Register("http://127.0.0.1:1", "t", "h", "127.0.0.1", "0.3.3", "f");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace tolvanic::registration
