// The evidence spool through the whole agent: what an outage keeps, how a restart finds it,
// and what the platform finally receives.
#include <set>

#include "e2e/installation.h"

namespace tolvanic::testing {
namespace {

using std::chrono::seconds;

std::string evidence(int64_t timestamp, std::string_view pad = "") {
  return R"({"server_id":"srv-1","session_token":"tok-1","timestamp":)" +
         std::to_string(timestamp) + R"(,"monitors":[],"alerts":[],"pad":")" + std::string(pad) +
         "\"}";
}

std::vector<Answer> unavailable(size_t n) {
  Answer a;
  a.status = 503;
  a.body = "down for maintenance";
  return std::vector<Answer>(n, a);
}

TEST(Spool, AnOutageIsDeliveredOnceInOrderAfterARestart) {
  Installation agent;
  // Down until the first run ends: two cycles' worth of attempts are waited for (the first
  // cycle's four, and the second cycle's replay of the first message, after which the second
  // cycle's own message is kept untried); a third cycle may start before the stop lands.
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
  ASSERT_GE(failed.size(), 8u);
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
  const std::string whole = evidence(1'700'000'000);
  agent.WriteSpool("00000000000000000007.json", whole);
  agent.WriteSpool("00000000000000000008.json", whole.substr(0, 20));  // torn
  Answer refused;
  refused.status = 401;
  refused.body = "unknown server or invalid session token";
  agent.platform.Script(kEvidencePath, {Answer{}});  // the kept message is accepted
  agent.platform.SetDefault(kEvidencePath, refused);

  Process run(agent.Options());
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 3)) << run.out() << run.err();
  terminate(run);
  auto all = agent.platform.Requests(kEvidencePath);
  EXPECT_EQ(all[0].body, whole);
  EXPECT_NE(run.out().find("[reporter] kept evidence dropped: 1 (unreadable /var/lib/"
                           "tolvanic-client/spool/00000000000000000008.json: not a whole "
                           "message (20 bytes))\n"),
            std::string::npos)
      << run.out();
  EXPECT_NE(run.out().find("[reporter] error: evidence failed: 401 unknown server or invalid "
                           "session token\n"),
            std::string::npos);
  EXPECT_TRUE(ListDir(agent.SpoolPath()).empty());
}

TEST(Spool, TheOldestGoWhenTheBoundIsReached) {
  const std::string pad(4000, 'x');
  Installation agent(R"(,"spool_max_bytes":13000)");
  agent.WriteState("srv-1");
  for (int i = 1; i <= 3; ++i) {
    agent.WriteSpool("0000000000000000000" + std::to_string(i) + ".json",
                     evidence(1'700'000'000 + i, pad));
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

}  // namespace
}  // namespace tolvanic::testing
