/*
 * Runs the agent's start-up, and then its loops, against a scripted fake platform and checks the
 * requests, printed lines, state file, tasks cache and shared state that result. The RunFirstHalf
 * tests go through Fixture::Run, which takes a stored identity or registers, then fetches tasks;
 * null means the start ended there. The Loops tests hand the returned Startup to Loops::Start, so
 * an error or identity left by the first half shows up in the loops' requests. They wait for
 * requests or printed text before raising the stop signal, and read the results after the inner
 * scope has destroyed Loops.
 */
#include "agent/startup.h"

#include <gtest/gtest.h>

#include <cctype>

#include "base/json.h"
#include "support/capture_stdout.h"
#include "support/fake_platform.h"
#include "support/path_stubs.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::agent {
namespace {

using testing::Answer;
using testing::CaptureStdout;
using testing::FakePlatform;
using testing::kRegisterPath;
using testing::kTasksPath;

// The first entry has no name and the second has a port of the wrong type. Neither is dropped: the
// tests expect monitors=2 and the names "" and "p2".
constexpr const char* kRegisterWithTwo =
    R"({"server_id":"srv-1","session_token":"tok-1","config":{"monitors":[)"
    R"({"type":"port","port":1},{"type":"port","port":"bad","name":"p2"}]}})";
// Three ways to a name: "a" has none and takes its key, "web-check" has an empty one and takes its
// key too, and "c" keeps its own. Sorted, that gives "a", "own", "web-check".
constexpr const char* kThreeMonitors =
    R"({"role":"web","maintenance_active":true,"monitors":{"a":{"type":"port","port":1},)"
    R"("web-check":{"type":"port","port":2,"name":""},"c":{"type":"port","port":3,"name":"own"}}})";

// A start-up against the fake platform with the state file and tasks cache in a temp dir.
struct Fixture {
  // Members are destroyed in reverse order, so the two captures put their descriptors back before
  // the platform and the directory go away.
  testing::TempDir dir;
  FakePlatform platform;
  config::Config config;
  StartupEnv env;
  CaptureStdout out;
  CaptureStdout err{2};

  Fixture() {
    config.PlatformURL = platform.url();
    config.Token = "server-token";
    config.StatePath = dir.Path("state.json");
    // Intervals are in seconds; one second lets the Loops tests see several beats and reports
    // quickly.
    config.HeartbeatInterval = 1;
    config.ReportInterval = 1;
    env.tasks_cache_path = dir.Path("lib/tasks-cache.json");
    env.client_version = "0.3.3";
    // Keeps the default client but makes the sleep do nothing, so the retries after a 503 follow
    // one another without a pause.
    env.transport = {httputil::Transport::Default().new_client, [](std::chrono::nanoseconds) {}};
    env.poll_period = std::chrono::milliseconds(300);
  }
  // Sends requests at once, so answers, stored files and changes to config or env must be in place
  // before the call.
  std::unique_ptr<Startup> Run() { return RunFirstHalf(config, env); }
  // Sorts, so that comparisons do not depend on the list's order. It takes no lock and is called
  // just in tests that start no loops.
  std::vector<std::string> Names(const Startup& s) const {
    std::vector<std::string> names;
    for (const auto& m : s.shared.monitors) names.push_back(m.Name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(RunFirstHalf, RegistersSavesTheStateAndLoadsTasksFromTheNetwork) {
  Fixture f;
  f.platform.SetDefault(kRegisterPath, {201, kRegisterWithTwo});
  f.platform.SetDefault(kTasksPath, {200, kThreeMonitors});
  auto s = f.Run();
  ASSERT_NE(s, nullptr);

  auto reg = f.platform.Requests(kRegisterPath);
  ASSERT_EQ(reg.size(), 1u);
  auto body = base::ParseJson(reg[0].body);
  ASSERT_OK(body);
  EXPECT_EQ((*body)["token"], "server-token");
  EXPECT_EQ((*body)["client_version"], "0.3.3");
  EXPECT_EQ((*body)["client_fingerprint"].get<std::string>().size(), 64u);

  const std::string state = testing::ReadFile(f.config.StatePath);
  // The exact text up to the timestamp, which pins the member order and the two-space indent as
  // well as the values.
  const std::string head =
      "{\n  \"server_id\": \"srv-1\",\n  \"session_token\": \"tok-1\",\n"
      "  \"registered_at\": \"";
  // An ASSERT, because substr below throws if the text is shorter than head. The closing quote,
  // newline and brace are the 3 characters taken off the end.
  ASSERT_TRUE(state.starts_with(head) && state.ends_with("\"\n}")) << state;
  std::string when = state.substr(head.size(), state.size() - head.size() - 3);
  // Turns each digit into 9, so 2024-05-06T07:08:09Z would become 9999-99-99T99:99:99Z: the shape
  // is checked without knowing the time. The cast is needed because isdigit is undefined for
  // negative char values.
  for (char& ch : when) ch = std::isdigit(static_cast<unsigned char>(ch)) ? '9' : ch;
  EXPECT_EQ(when, "9999-99-99T99:99:99Z") << state;
  // The file holds the session token, so other users must not be able to read it.
  EXPECT_EQ(testing::FileMode(f.config.StatePath), 0600);

  const std::string text = f.out.Text();
  // Host name and address differ between machines, so the expected line is built from what the
  // request itself carried.
  EXPECT_NE(text.find("[tolvanic-client] registering as " + (*body)["hostname"].get<std::string>() +
                      " (" + (*body)["ip_address"].get<std::string>() + ")...\n"),
            std::string::npos)
      << text;
  // Searching for both lines as one string also proves that they are adjacent and in this order.
  EXPECT_NE(text.find("[tolvanic-client] registered: server_id=srv-1, monitors=2\n"
                      "[tolvanic-client] loaded initial tasks from network: 3 monitors\n"),
            std::string::npos)
      << text;
  // The network's list replaces the registration's; the flag comes from the reply.
  EXPECT_EQ(f.Names(*s), (std::vector<std::string>{"a", "own", "web-check"}));
  EXPECT_TRUE(s->shared.maintenance);
  EXPECT_EQ(s->shared.last_error->Drain(), "");
  // The cache is encoded anew, not copied from the reply: the empty name has become the key, and
  // name now stands before port.
  EXPECT_NE(testing::ReadFile(f.env.tasks_cache_path)
                .find(R"("web-check":{"type":"port","name":"web-check","port":2})"),
            std::string::npos);
  auto tasks = f.platform.Requests(kTasksPath);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].target, "/daemon/v1/tasks?server_id=srv-1");
  EXPECT_EQ(tasks[0].Header("Authorization"), "Bearer tok-1");
}

// The stored file has no registered_at, and its identity is taken all the same; the tasks fetch
// then carries its token "k".
TEST(RunFirstHalf, AStoredIdentitySkipsRegistration) {
  Fixture f;
  f.dir.WriteFile("state.json", R"({"server_id":"abc","session_token":"k"})", 0600);
  auto s = f.Run();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(f.platform.Requests(kRegisterPath).empty());
  EXPECT_NE(f.out.Text().find("[tolvanic-client] already registered: server_id=abc\n"),
            std::string::npos);
  EXPECT_EQ(f.platform.Requests(kTasksPath).at(0).Header("Authorization"), "Bearer k");
}

TEST(RunFirstHalf, BadStateFileWarnsAndRegistersAgain) {
  Fixture f;
  f.dir.WriteFile("state.json", "not json", 0600);
  ASSERT_NE(f.Run(), nullptr);
  // Start and end are compared separately, which leaves the JSON parser's own wording in the
  // middle open.
  EXPECT_TRUE(f.err.Text().starts_with("WARNING: failed to load state: json: ")) << f.err.Text();
  EXPECT_TRUE(f.err.Text().ends_with(" (will re-register)\n")) << f.err.Text();
  EXPECT_EQ(f.platform.Requests(kRegisterPath).size(), 1u);
}

TEST(RunFirstHalf, RegistrationFailureEndsTheStart) {
  Fixture f;
  f.platform.SetDefault(kRegisterPath, {401, "bad token"});
  EXPECT_EQ(f.Run(), nullptr);
  EXPECT_EQ(f.err.Text(), "ERROR: registration failed: register failed: 401 bad token\n");
  EXPECT_TRUE(f.platform.Requests(kTasksPath).empty());
  // An empty read shows that the refused registration left no identity behind for a later start to
  // pick up.
  EXPECT_EQ(testing::ReadFile(f.config.StatePath), "");
}

// After 429 or 503 the start sleeps once and still returns null; the other failures return without
// sleeping. Exactly one recorded sleep also shows that registration has no paused retries of its
// own, unlike the tasks fetch.
TEST(RunFirstHalf, AFailedRegistrationTheFleetCouldRetryWaitsARandomPartOfAHeartbeat) {
  struct Case {
    const char* name;
    int status;  // 0: nobody listens
    bool waits;
  };
  const Case cases[] = {
      {"429 over the platform's rate", 429, true},
      {"503 while it is down", 503, true},
      {"401 for a wrong token: a restart will not help", 401, false},
      {"no answer at all", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.config.HeartbeatInterval = 30;
    // The fake platform is left out here: the agent is pointed at a loopback port where no
    // listener is expected.
    if (c.status == 0) f.config.PlatformURL = "http://127.0.0.1:1";
    f.platform.SetDefault(kRegisterPath, {c.status, "not now"});
    std::vector<std::chrono::nanoseconds> waits;
    // Records the requested time and returns at once, so a wait of up to 30 seconds costs the test
    // nothing.
    f.env.transport.sleep = [&](std::chrono::nanoseconds d) { waits.push_back(d); };
    EXPECT_EQ(f.Run(), nullptr);
    ASSERT_EQ(waits.size(), c.waits ? 1u : 0u);
    if (c.waits) {
      // The range is half open: with a heartbeat of 30 a wait of zero is allowed and a full 30
      // seconds is not.
      EXPECT_GE(waits[0], std::chrono::nanoseconds(0));
      EXPECT_LT(waits[0], std::chrono::seconds(30));
    }
  }
}

TEST(RunFirstHalf, FailedFetchFallsBackToTheCache) {
  struct Case {
    const char* name;
    const char* cache;  // nullptr: no cache file
    // With nullptr the registration line must be the last one printed.
    const char* want_line;
    const char* want_last_error;
    std::vector<std::string> want_names;
  };
  // A usable cache adds its three monitors to the two registered ones, hence 5. An unreadable
  // cache prints nothing, records no error and leaves those two; a missing one is reported in both
  // places.
  const Case cases[] = {
      {"no cache",
       nullptr,
       "[tolvanic-client] WARNING: no tasks available (no network, no cache)\n",
       "startup tasks fetch failed: server error: 503 down",
       {"", "p2"}},
      {"cache appended after the registration's monitors",
       kThreeMonitors,
       "[tolvanic-client] loaded initial tasks from cache: 5 monitors\n",
       "startup tasks fetch failed; using cache: server error: 503 down",
       {"", "a", "own", "p2", "web-check"}},
      {"cache that is not JSON", "garbage", nullptr, "", {"", "p2"}},
      {"cache with text after the value", R"({"monitors":{}} {})", nullptr, "", {"", "p2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.platform.SetDefault(kRegisterPath, {201, kRegisterWithTwo});
    f.platform.SetDefault(kTasksPath, {503, "down"});
    if (c.cache != nullptr) f.dir.WriteFile("lib/tasks-cache.json", c.cache, 0600);
    auto s = f.Run();
    ASSERT_NE(s, nullptr);
    // One try and three retries, since a 503 counts as worth repeating.
    EXPECT_EQ(f.platform.Requests(kTasksPath).size(), 4u);
    const std::string text = f.out.Text();
    EXPECT_TRUE(text.ends_with("[tolvanic-client] registered: server_id=srv-1, monitors=2\n" +
                               std::string(c.want_line ? c.want_line : "")))
        << text;
    EXPECT_EQ(s->shared.last_error->Drain(), c.want_last_error);
    EXPECT_EQ(f.Names(*s), c.want_names);
    EXPECT_FALSE(s->shared.maintenance);  // the cached flag is never used
    // A failed fetch must leave the cache byte for byte as it was, even when its content cannot be
    // used.
    if (c.cache != nullptr) {
      EXPECT_EQ(testing::ReadFile(f.env.tasks_cache_path), c.cache);
    }
  }
}

// In a registration reply monitors must be a list, while in a tasks reply it is an object. The
// wrong shape gives zero monitors and does not fail the registration.
TEST(RunFirstHalf, RegistrationMonitorsThatAreNotAListGiveNone) {
  Fixture f;
  f.platform.SetDefault(kRegisterPath, {201, R"({"server_id":"s","session_token":"t",)"
                                             R"("config":{"monitors":{"a":{"type":"port"}}}})"});
  f.platform.SetDefault(kTasksPath, {500, ""});
  ASSERT_NE(f.Run(), nullptr);
  EXPECT_NE(f.out.Text().find("registered: server_id=s, monitors=0\n"), std::string::npos);
}

// The second half: the three loops run against the platform and end on the stop signal.
TEST(Loops, RunTheThreeLoopsUntilStopped) {
  testing::PathStubs stubs;
  for (const char* cmd : {"sudo", "systemctl", "ss", "df"}) stubs.AddPrinting(cmd, "", 1);
  Fixture f;
  // Start-up uses up these four answers with its one try and three retries. The fifth request,
  // awaited below, therefore comes from the polling loop.
  f.platform.Script(kTasksPath, {{503, "down"}, {503, "down"}, {503, "down"}, {503, "down"}});
  auto s = f.Run();
  ASSERT_NE(s, nullptr);
  base::StopSignal stop;
  {
    Loops loops;
    loops.Start(f.config, *s, f.env, stop);
    ASSERT_TRUE(f.platform.WaitForRequests(testing::kHeartbeatPath, 1));
    ASSERT_TRUE(f.platform.WaitForRequests(testing::kEvidencePath, 1));
    ASSERT_TRUE(f.platform.WaitForRequests(kTasksPath, 5));
    stop.Raise();
  }
  // The error recorded during start-up travels in the first heartbeat.
  auto beat = base::ParseJson(f.platform.Requests(testing::kHeartbeatPath)[0].body);
  ASSERT_OK(beat);
  EXPECT_EQ((*beat)["last_error"], "startup tasks fetch failed: server error: 503 down");
  EXPECT_NE(f.out.Text().find("[reporter] cycle #1 — 0 monitors, discovery=true\n"),
            std::string::npos);
}

// A platform that lost its records: heartbeats are refused with 401 until the agent registers
// again, which fails once and then succeeds; every loop goes on with the new identity.
TEST(Loops, RefusedHeartbeatsRegisterAgainAndEveryLoopTakesTheNewIdentity) {
  testing::PathStubs stubs;
  for (const char* cmd : {"sudo", "systemctl", "ss", "df"}) stubs.AddPrinting(cmd, "", 1);
  Fixture f;
  const Answer unknown{401, "unknown server or invalid session token"};
  // One answer for the start-up, then one for each of the two tries to register again.
  f.platform.Script(kRegisterPath, {{201, R"({"server_id":"srv-1","session_token":"tok-1"})"},
                                    {503, "busy"},
                                    {201, R"({"server_id":"srv-2","session_token":"tok-2"})"}});
  // The first refusal leads to no registration, the second to the failed try and the third to the
  // good one. The fourth already meets srv-2 and, being a single refusal, must not cause another
  // registration; the count of 3 below checks that.
  f.platform.Script(testing::kHeartbeatPath, {unknown, unknown, unknown, unknown});
  // Evidence is refused as often; waiting for six requests proves that the loop outlives the
  // refusals.
  f.platform.Script(testing::kEvidencePath, {unknown, unknown, unknown, unknown});
  // The registration replies carry no monitors, so the 1 in "monitors=1" below comes from this
  // list.
  f.platform.SetDefault(kTasksPath, {200, R"({"monitors":{"a":{"type":"port","port":1}}})"});
  auto s = f.Run();
  ASSERT_NE(s, nullptr);
  base::StopSignal stop;
  {
    Loops loops;
    loops.Start(f.config, *s, f.env, stop);
    // The failed try prints "registering again", which does not match, so this wait ends with the
    // successful one.
    ASSERT_TRUE(f.out.WaitFor("registered again", 1, std::chrono::seconds(30))) << f.out.Text();
    ASSERT_TRUE(f.platform.WaitForRequests(testing::kHeartbeatPath, 6));
    ASSERT_TRUE(f.platform.WaitForRequests(testing::kEvidencePath, 6));
    stop.Raise();
  }
  const std::string text = f.out.Text();
  const std::string intro = "[tolvanic-client] the platform no longer knows server_id=srv-1: ";
  EXPECT_NE(text.find(intro + "registering again failed: register failed: 503 busy\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(intro + "registered again as server_id=srv-2, monitors=1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(f.platform.Requests(kRegisterPath).size(), 3u) << "one failed try, one that took";
  EXPECT_NE(testing::ReadFile(f.config.StatePath).find(R"("server_id": "srv-2")"),
            std::string::npos);
  EXPECT_EQ(s->shared.identity.Get().SessionToken, "tok-2");

  // The second and third refused heartbeats each led to a try; the fourth carries srv-2.
  auto idOf = [](const testing::RecordedRequest& r) {
    auto json = base::ParseJson(r.body);
    return json ? (*json)["server_id"].get<std::string>() : "";
  };
  auto beats = f.platform.Requests(testing::kHeartbeatPath);
  for (size_t i = 0; i < beats.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(idOf(beats[i]), i < 3 ? "srv-1" : "srv-2");
  }
  // The evidence and tasks loops keep their own time, so how many requests went out as srv-1 is
  // not fixed; just the last of each is compared.
  EXPECT_EQ(idOf(f.platform.Requests(testing::kEvidencePath).back()), "srv-2");
  auto fetches = f.platform.Requests(kTasksPath);
  EXPECT_EQ(fetches.back().Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(fetches.back().target, "/daemon/v1/tasks?server_id=srv-2");
}

// Registered again, the agent sends evidence under its new identity at once rather than at
// its next report tick, an hour away here.
TEST(Loops, EvidenceFollowsARegistrationAgainAtOnce) {
  testing::PathStubs stubs;
  for (const char* cmd : {"sudo", "systemctl", "ss", "df"}) stubs.AddPrinting(cmd, "", 1);
  Fixture f;
  f.config.ReportInterval = 3600;
  const Answer unknown{401, "unknown server or invalid session token"};
  f.platform.Script(kRegisterPath, {{201, R"({"server_id":"srv-1","session_token":"tok-1"})"},
                                    {201, R"({"server_id":"srv-2","session_token":"tok-2"})"}});
  // Two refusals are what it takes: the first is let pass, the second triggers the registration.
  f.platform.Script(testing::kHeartbeatPath, {unknown, unknown});
  auto s = f.Run();
  ASSERT_NE(s, nullptr);
  base::StopSignal stop;
  {
    Loops loops;
    loops.Start(f.config, *s, f.env, stop);
    ASSERT_TRUE(f.out.WaitFor("registered again", 1, std::chrono::seconds(30))) << f.out.Text();
    // Thirty seconds is far below the 3600-second interval, so a regular tick cannot be what
    // satisfies this wait.
    ASSERT_TRUE(f.platform.WaitForRequests(testing::kEvidencePath, 1, std::chrono::seconds(30)))
        << f.out.Text();
    stop.Raise();
  }
  // The first evidence sent already names srv-2, which shows that no report went out when the
  // loops started.
  auto evidence = base::ParseJson(f.platform.Requests(testing::kEvidencePath)[0].body);
  ASSERT_OK(evidence);
  EXPECT_EQ((*evidence)["server_id"], "srv-2");
  EXPECT_NE(f.out.Text().find("[reporter] cycle #1 — 0 monitors, discovery=true\n"),
            std::string::npos)
      << f.out.Text();
}

// A zero interval ends the heartbeat loop with a recorded error and leaves the process running.
// The report interval of an hour keeps the reporter from reaching a tick, so this test needs no
// command stubs.
TEST(Loops, ALoopWithABadIntervalEndsAndIsRecorded) {
  Fixture f;
  f.config.HeartbeatInterval = 0;
  f.config.ReportInterval = 3600;
  auto s = f.Run();
  ASSERT_NE(s, nullptr);
  base::StopSignal stop;
  {
    Loops loops;
    loops.Start(f.config, *s, f.env, stop);
    stop.Raise();
  }
  // Read after Loops is gone; text following the first newline is left open.
  EXPECT_TRUE(s->shared.last_error->Drain().starts_with(
      "goroutine panic in heartbeat-loop: non-positive interval for NewTicker\n"));
}

}  // namespace
}  // namespace tolvanic::agent
