// The evidence spool through the whole agent: what an outage keeps, how a restart finds it,
// and what the platform finally receives.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "base/text.h"
#include "e2e/installation.h"
#include "support/capture_stdout.h"

namespace tolvanic::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string evidence(int64_t timestamp, std::string_view pad = "") {
  return R"({"server_id":"srv-1","session_token":"tok-1","timestamp":)" +
         std::to_string(timestamp) + R"(,"monitors":[],"alerts":[],"pad":")" + std::string(pad) +
         "\"}";
}

// Kept messages age by their own timestamp: those a test writes are from a moment ago.
int64_t secondsAgo(int64_t n) { return static_cast<int64_t>(std::time(nullptr)) - n; }

std::vector<Answer> unavailable(size_t n) {
  Answer a;
  a.status = 503;
  a.body = "down for maintenance";
  return std::vector<Answer>(n, a);
}

TEST(Spool, AnOutageIsDeliveredOnceInOrderAfterARestart) {
  Installation agent;
  // Down until the first run ends: two cycles' worth of attempts are waited for (the first
  // cycle's four, and the second cycle's one replay of the first message, the platform being
  // down, after which the second cycle's own message is kept untried); a third cycle may start
  // before the stop lands.
  Answer down = unavailable(1)[0];
  agent.platform.SetDefault(kEvidencePath, down);
  {
    Process run(agent.Options());
    ASSERT_TRUE(run.WaitForLine("[reporter] evidence kept for later: 2 waiting", seconds(60)))
        << run.out() << run.err();
    terminate(run);
    EXPECT_NE(run.out().find("[reporter] error: server error: 503 down for maintenance\n"),
              std::string::npos)
        << run.out();
  }
  EXPECT_EQ(ListDir(agent.SpoolPath()),
            (std::vector<std::string>{"00000000000000000001.json", "00000000000000000002.json"}));
  EXPECT_EQ(FileMode(agent.SpoolPath()), 0700);
  EXPECT_EQ(FileMode(agent.SpoolPath("00000000000000000001.json")), 0600);
  const auto failed = agent.platform.Requests(kEvidencePath);
  ASSERT_GE(failed.size(), 5u);
  agent.platform.SetDefault(kEvidencePath, {200, "{}"});

  Process run(agent.Options());
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, failed.size() + 4))
      << run.out() << run.err();
  terminate(run);
  EXPECT_NE(run.out().find("[tolvanic-client] evidence kept from an earlier run: 2 waiting ("),
            std::string::npos)
      << run.out();
  EXPECT_NE(run.out().find("[reporter] kept evidence sent: 2 (0 left)\n"), std::string::npos);

  auto all = agent.platform.Requests(kEvidencePath);
  std::vector<RecordedRequest> accepted(all.begin() + static_cast<std::ptrdiff_t>(failed.size()),
                                        all.end());
  // Exactly the bytes that failed, first; the later cycles after them; none twice; the
  // timestamps in the order the messages were made.
  EXPECT_EQ(accepted[0].body, failed[0].body);
  EXPECT_NE(accepted[1].body, failed[0].body);
  std::set<std::string> distinct;
  int64_t last = 0;
  for (const auto& r : accepted) {
    EXPECT_TRUE(distinct.insert(r.body).second) << "sent twice: " << r.body;
    int64_t ts = body(r)["timestamp"].get<int64_t>();
    EXPECT_GE(ts, last);
    last = ts;
  }
  EXPECT_TRUE(ListDir(agent.SpoolPath()).empty());
}

TEST(Spool, TornAndRefusedMessagesAreDroppedAndNothingRefusedIsKept) {
  Installation agent;
  agent.WriteState("srv-1");
  const std::string whole = evidence(secondsAgo(120));
  agent.WriteSpool("00000000000000000007.json", whole);
  agent.WriteSpool("00000000000000000008.json", whole.substr(0, 20));  // torn
  agent.WriteSpool("00000000000000000009.json", evidence(secondsAgo(119)));
  Answer refused;
  refused.status = 400;
  refused.body = "bad evidence";
  agent.platform.Script(kEvidencePath, {Answer{}});  // the first kept message is accepted
  agent.platform.SetDefault(kEvidencePath, refused);

  Process run(agent.Options());
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 4)) << run.out() << run.err();
  terminate(run);
  auto all = agent.platform.Requests(kEvidencePath);
  EXPECT_EQ(all[0].body, whole);
  EXPECT_NE(run.out().find("[reporter] kept evidence dropped: 1 (unreadable /var/lib/"
                           "tolvanic-client/spool/00000000000000000008.json: not a whole "
                           "message (20 bytes))\n"),
            std::string::npos)
      << run.out();
  EXPECT_NE(run.out().find("[reporter] kept evidence dropped: 1 (refused: evidence failed: 400 "
                           "bad evidence)\n"),
            std::string::npos)
      << run.out();
  EXPECT_NE(run.out().find("[reporter] error: evidence failed: 400 bad evidence\n"),
            std::string::npos);
  EXPECT_EQ(run.out().find("evidence kept for later"), std::string::npos) << run.out();
  EXPECT_TRUE(ListDir(agent.SpoolPath()).empty());
}

TEST(Spool, TheOldestGoWhenTheBoundIsReached) {
  const std::string pad(4000, 'x');
  Installation agent(R"(,"spool_max_bytes":13000)");
  agent.WriteState("srv-1");
  for (int i = 1; i <= 3; ++i) {
    agent.WriteSpool("0000000000000000000" + std::to_string(i) + ".json",
                     evidence(secondsAgo(120 - i), pad));
  }
  agent.platform.SetDefault(kEvidencePath, unavailable(1)[0]);
  Process run(agent.Options());
  ASSERT_TRUE(
      run.WaitForLine("[reporter] kept evidence dropped: 1 (spool over 13000 bytes)", seconds(60)))
      << run.out() << run.err();
  terminate(run);
  auto left = ListDir(agent.SpoolPath());
  ASSERT_FALSE(left.empty());
  EXPECT_NE(left.front(), "00000000000000000001.json");
  EXPECT_GT(left.back(), "00000000000000000003.json");  // the cycles' own messages were kept
}

TEST(Spool, ASizeOfZeroKeepsNothing) {
  Installation agent(R"(,"spool_max_bytes":0)");
  agent.platform.SetDefault(kEvidencePath, unavailable(1)[0]);
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine("[reporter] error: server error: 503", seconds(60)))
      << run.out() << run.err();
  terminate(run);
  EXPECT_EQ(run.out().find("kept"), std::string::npos) << run.out();
  EXPECT_TRUE(ListDir(agent.SpoolPath()).empty());
}

int64_t timestampOf(const RecordedRequest& r) { return body(r)["timestamp"].get<int64_t>(); }

// Expects the timestamps of the requests never to go back. Equal bytes are no proof of a
// message sent twice: at a 1 s interval, rounds that came due late start at random moments, so
// two cycles can measure alike within one second. The callers count what was sent instead.
void expectInOrder(const std::vector<RecordedRequest>& requests) {
  int64_t last = 0;
  for (const auto& r : requests) {
    EXPECT_GE(timestampOf(r), last) << r.body;
    last = timestampOf(r);
  }
}

// Through an outage of three cycles and after it: every kept message arrives once, oldest
// first, and each cycle after the recovery ends with its own message.
TEST(Spool, AnOutageOfSeveralCyclesThenRecovery) {
  Installation agent;
  // Three cycles: four attempts at the first cycle's own message, then one (the platform is
  // down) at the replay of it in the next two, whose own messages are kept untried.
  agent.platform.Script(kEvidencePath, unavailable(6));
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine("[reporter] kept evidence sent: 3 (0 left)", seconds(90)))
      << run.out() << run.err();
  ASSERT_TRUE(run.WaitForLine("[reporter] evidence sent OK", seconds(10)));
  const size_t recovered = agent.platform.Requests(kEvidencePath).size();
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, recovered + 2))
      << run.out() << run.err();
  terminate(run);

  const std::string out = run.out();
  EXPECT_NE(out.find("[reporter] evidence kept for later: 3 waiting ("), std::string::npos) << out;
  const auto all = agent.platform.Requests(kEvidencePath);
  std::vector<RecordedRequest> accepted(all.begin() + 6, all.end());
  // The kept three (the first of them the bytes that failed), then the recovering cycle's own,
  // then each later cycle's own.
  EXPECT_EQ(accepted[0].body, all[0].body);
  expectInOrder(accepted);
  // One own message per cycle after the outage: at least the cycles that said they sent, at
  // most those that began (the last may have sent as the agent was stopped).
  EXPECT_GE(accepted.size(), 3 + CountOf(out, "[reporter] evidence sent OK\n")) << out;
  EXPECT_LE(accepted.size(), CountOf(out, "[reporter] cycle #")) << out;
  EXPECT_NE(out.find("[reporter] kept evidence sent: 3 (0 left)\n[reporter] evidence sent OK\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
}

// A backlog longer than a cycle's replay never holds a cycle's own message back: three kept,
// then the cycle's own, every cycle, until the backlog is gone.
TEST(Spool, EveryCycleSendsItsOwnMessageWhileABacklogDrains) {
  Installation agent;
  agent.WriteState("srv-1");
  const int64_t now = secondsAgo(0);
  std::vector<std::string> kept;
  for (int i = 1; i <= 5; ++i) {
    kept.push_back(evidence(now - 3600 + i));
    agent.WriteSpool(base::Sprintf("%020d.json", i), kept.back());
  }
  Process run(agent.Options());
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 8)) << run.out() << run.err();
  terminate(run);

  const auto all = agent.platform.Requests(kEvidencePath);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].body, kept[i]) << i;
  EXPECT_GE(timestampOf(all[3]), now) << "the first cycle's own message";
  for (size_t i = 4; i < 6; ++i) EXPECT_EQ(all[i].body, kept[i - 1]) << i;
  EXPECT_GT(timestampOf(all[6]), timestampOf(all[3])) << "the second cycle's own message";
  EXPECT_GT(timestampOf(all[7]), now) << "the third cycle's own message";
  EXPECT_NE(run.out().find("[reporter] kept evidence sent: 3 (2 left)\n"), std::string::npos);
  EXPECT_NE(run.out().find("[reporter] kept evidence sent: 2 (0 left)\n"), std::string::npos);
}

// 429 with Retry-After: the agent keeps the message and sends nothing more, evidence or
// heartbeat, until the pause is over (the platform's wait, longer than a report interval), and
// then sends everything, nothing dropped.
TEST(Spool, RetryAfterIsHonouredAndNothingIsDropped) {
  Installation agent("", /*report_interval=*/2);
  Answer slow;
  slow.status = 429;
  slow.body = "slow down";
  slow.retry_after = "5";
  agent.platform.Script(kEvidencePath, {slow});
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine("[reporter] kept evidence sent: ", seconds(40)))
      << run.out() << run.err();
  terminate(run);

  const auto all = agent.platform.Requests(kEvidencePath);
  ASSERT_GE(all.size(), 3u);
  EXPECT_GE(all[1].at - all[0].at, seconds(5)) << "the wait asked for, beyond the interval";
  for (const auto& beat : agent.platform.Requests(kHeartbeatPath)) {
    EXPECT_FALSE(beat.at > all[0].at + milliseconds(100) && beat.at < all[0].at + seconds(5))
        << "a heartbeat during the pause";
  }
  EXPECT_EQ(all[1].body, all[0].body) << "the refused message, first once the pause is over";
  expectInOrder(std::vector<RecordedRequest>(all.begin() + 1, all.end()));
  const std::string out = run.out();
  EXPECT_NE(out.find("[reporter] error: evidence failed: 429 slow down\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("heartbeat held: the platform asked for a pause, "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
}

// The platform forgot the server: evidence and then heartbeats get 401 until the agent
// registers again; what was kept meanwhile then goes out under the new identity.
TEST(Spool, KeptEvidenceIsSentUnderTheIdentityOfTheReRegistration) {
  Installation agent;
  agent.WriteState("srv-1");
  Answer unknown;
  unknown.status = 401;
  unknown.body = "unknown server or invalid session token";
  agent.platform.SetDefault(kEvidencePath, unknown);
  agent.platform.SetDefault(kRegisterPath,
                            {201, R"({"server_id":"srv-2","session_token":"tok-2","config":{}})"});
  Process run(agent.Options());
  // Heartbeats are refused only once evidence was, so the first message is the old identity's.
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1, seconds(30)))
      << run.out() << run.err();
  agent.platform.SetDefault(kHeartbeatPath, unknown);
  ASSERT_TRUE(run.WaitForLine("registered again as server_id=srv-2", seconds(30)))
      << run.out() << run.err();
  agent.platform.SetDefault(kEvidencePath, {200, "{}"});
  agent.platform.SetDefault(kHeartbeatPath, {200, "{}"});
  ASSERT_TRUE(run.WaitForLine("[reporter] kept evidence sent: ", seconds(30)))
      << run.out() << run.err();
  terminate(run);

  const auto all = agent.platform.Requests(kEvidencePath);
  ASSERT_FALSE(all.empty());
  // The first message, refused under the old identity, arrives under the new one, and nothing
  // was dropped.
  const int64_t first = timestampOf(all[0]);
  EXPECT_EQ(body(all[0])["server_id"], "srv-1");
  bool arrived = false;
  for (const auto& r : all) {
    const base::Json b = body(r);
    if (timestampOf(r) == first && b["server_id"] == "srv-2") {
      arrived = true;
      EXPECT_EQ(b["session_token"], "tok-2");
    }
  }
  EXPECT_TRUE(arrived) << run.out();
  EXPECT_EQ(body(all.back())["server_id"], "srv-2");
  EXPECT_EQ(run.out().find("dropped"), std::string::npos) << run.out();
}

// A spool directory that others may write is not used: one warning at start, nothing kept.
TEST(Spool, ADirectoryOthersMayWriteIsRefusedWithOneWarning) {
  Installation agent;
  const std::string dir = agent.SpoolPath();
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  agent.platform.SetDefault(kEvidencePath, unavailable(1)[0]);
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine("[reporter] error: server error: 503", seconds(60)))
      << run.out() << run.err();
  terminate(run);
  EXPECT_EQ(CountOf(run.err(),
                    "WARNING: evidence spool unavailable, evidence that cannot be "
                    "sent is lost: /var/lib/tolvanic-client/spool is writable by "
                    "other users (mode 0777)\n"),
            1u)
      << run.err();
  EXPECT_TRUE(ListDir(dir).empty());
}

// A symlink planted in the spool under a kept message's name, pointing at the configuration
// (which holds the server token), is never read nor sent.
TEST(Spool, APlantedSymlinkIsNeverFollowed) {
  Installation agent;
  agent.WriteState("srv-1");
  const std::string kept = evidence(secondsAgo(60));
  agent.WriteSpool("00000000000000000001.json", kept);
  ASSERT_EQ(::symlink(agent.Path("etc/config.json").c_str(),
                      agent.SpoolPath("00000000000000000002.json").c_str()),
            0);
  Process run(agent.Options());
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 3)) << run.out() << run.err();
  terminate(run);
  const auto all = agent.platform.Requests(kEvidencePath);
  EXPECT_EQ(all[0].body, kept);
  for (const auto& r : all) {
    EXPECT_EQ(r.body.find("server-token"), std::string::npos) << r.body;
    EXPECT_TRUE(body(r).contains("monitors")) << r.body;
  }
}

}  // namespace
}  // namespace tolvanic::testing
