#include "reporter/delivery.h"

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "support/fake_platform.h"
#include "support/outcome.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::reporter {
namespace {

using std::chrono::seconds;
using testing::Answer;
using testing::CaptureStdout;
using testing::FakePlatform;
using testing::kEvidencePath;

std::string message(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

// A message with the evidence head, as the agent writes it.
std::string evidence(std::string_view server_id, std::string_view token, int n) {
  return R"({"server_id":")" + std::string(server_id) + R"(","session_token":")" +
         std::string(token) + R"(","timestamp":)" + std::to_string(1'800'000'000 + n) +
         R"(,"monitors":[],"alerts":[]})";
}

std::vector<std::string> bodies(const FakePlatform& platform) {
  std::vector<std::string> out;
  for (const auto& r : platform.Requests(kEvidencePath)) out.push_back(r.body);
  return out;
}

std::vector<std::string> messages(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(message(i));
  return out;
}

Answer answer(int status, std::string body = "", std::string retry_after = "") {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.retry_after = std::move(retry_after);
  return a;
}

std::vector<Answer> answers(int status, int n) { return std::vector<Answer>(n, answer(status)); }

// A spool in a fresh directory, a platform, and a delivery between them whose clock moves on
// by a second with every exchange (tests move it further), so the replay's time budget and
// Retry-After's pause are exercised without waiting.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(seconds(60)); }
  void Open(seconds interval) {
    tmp = std::make_unique<testing::TempDir>();
    auto opened = spool::Spool::Open(tmp->Path("spool"));
    ASSERT_OK(opened);
    spool = std::make_unique<spool::Spool>(std::move(*opened));
    platform = std::make_unique<FakePlatform>();
    httputil::Transport transport = testing::NoWaits();
    pause = transport.pause;
    transport.new_client = [this, inner = transport.new_client] {
      exchanges_at.push_back(now);
      now += seconds(1);
      return inner();
    };
    transport.sleep = [this](std::chrono::nanoseconds d) {
      if (sleeps_move_clock) now += d;
    };
    delivery = std::make_unique<Delivery>(
        platform->url() + kEvidencePath, *spool, transport, interval, [this] { return identity; },
        [this] { return now; });
  }
  std::vector<std::string> kept() const {
    std::vector<std::string> out;
    for (const auto& e : spool->Oldest(100)) out.push_back(*spool->Read(e));
    return out;
  }
  std::vector<std::string> sent() const { return bodies(*platform); }

  std::unique_ptr<testing::TempDir> tmp;
  std::unique_ptr<FakePlatform> platform;
  std::unique_ptr<spool::Spool> spool;
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::steady_clock::time_point> exchanges_at;  // when each client was made
  bool sleeps_move_clock = false;  // else waits cost nothing, not even on the test's clock
  httputil::Identity identity{"srv-1", "tok-1"};
  std::shared_ptr<httputil::PlatformPause> pause;  // the delivery's transport's
  std::unique_ptr<Delivery> delivery;
};

TEST_F(DeliveryTest, UndeliveredEvidenceIsKeptAndSentFirstOnceThePlatformIsBack) {
  CaptureStdout out;
  platform->Script(kEvidencePath, answers(503, 5));
  for (int i = 1; i <= 2; ++i) {
    auto got = delivery->Deliver(message(i));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "server error: 503 ");
  }
  EXPECT_EQ(kept(), messages(1, 2));
  // Four attempts, then one: the platform is down since the first failed them all. The second
  // cycle's message was not tried: the replay of the first one failed.
  EXPECT_EQ(sent().size(), 5u);

  auto got = delivery->Deliver(message(3));
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
  auto all = sent();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 5, all.end()), messages(1, 3));
  EXPECT_EQ(spool->Count(), 0u);
  EXPECT_NE(out.Text().find("[reporter] evidence kept for later: 1 waiting (" +
                            std::to_string(message(1).size()) + " bytes)\n"),
            std::string::npos)
      << out.Text();
  EXPECT_NE(out.Text().find("[reporter] kept evidence sent: 2 (0 left)\n"), std::string::npos);
}

// A long backlog never holds a cycle's own message back: three kept messages go first, then
// the cycle's own, so the newest evidence the platform has is always this cycle's.
TEST_F(DeliveryTest, EachCycleSendsItsOwnMessageAfterThreeKeptOnes) {
  for (int i = 1; i <= 5; ++i) ASSERT_OK(spool->Keep(message(i)));
  auto got = delivery->Deliver(message(6));
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(kept(), messages(4, 5));

  got = delivery->Deliver(message(7));
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
  auto expected = messages(1, 3);
  for (int i : {6, 4, 5, 7}) expected.push_back(message(i));
  EXPECT_EQ(sent(), expected);
}

// The replay takes at most half the interval: with a second per exchange and a 4 s interval,
// two kept messages go, then the cycle's own.
TEST_F(DeliveryTest, TheReplayStopsAtHalfTheInterval) {
  Open(seconds(4));
  for (int i = 1; i <= 8; ++i) ASSERT_OK(spool->Keep(message(i)));
  auto got = delivery->Deliver(message(9));
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
  auto expected = messages(1, 2);
  expected.push_back(message(9));
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(kept(), messages(3, 8));
}

// Kept messages are spread over half the interval, each at a random moment of its own third
// of it, so agents whose cycles are in step do not all replay in one second; the cycle's own
// message follows the last of them at once.
TEST_F(DeliveryTest, TheReplayIsSpreadOverHalfTheInterval) {
  sleeps_move_clock = true;
  for (int i = 1; i <= 3; ++i) ASSERT_OK(spool->Keep(message(i)));
  const auto start = now;
  ASSERT_OK(delivery->Deliver(message(4)));
  ASSERT_EQ(exchanges_at.size(), 4u);
  const auto share = seconds(10);  // a third of half of 60 s
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each exchange adds a second to the clock, so a turn may start that much late.
    EXPECT_GE(exchanges_at[i], start + share * i);
    EXPECT_LT(exchanges_at[i], start + share * (i + 1) + seconds(i));
  }
  EXPECT_EQ(exchanges_at[3], exchanges_at[2] + seconds(1));
  EXPECT_EQ(sent(), messages(1, 4));
}

TEST_F(DeliveryTest, RefusedAndTornMessagesAreDroppedWithALine) {
  CaptureStdout out;
  ASSERT_OK(spool->Keep(message(1)));
  ASSERT_OK(spool->Keep(message(2)));
  ASSERT_OK(spool->Keep(message(3)));
  tmp->WriteFile("spool/00000000000000000002.json", "{\"n\":", 0600);  // torn
  platform->Script(kEvidencePath, {answer(400, "bad evidence")});

  auto got = delivery->Deliver(message(4));
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(sent(), (std::vector<std::string>{message(1), message(3), message(4)}));
  EXPECT_EQ(spool->Count(), 0u);
  EXPECT_NE(out.Text().find("[reporter] kept evidence dropped: 1 (refused: evidence failed: 400 "
                            "bad evidence)\n"),
            std::string::npos)
      << out.Text();
  EXPECT_NE(out.Text().find("[reporter] kept evidence dropped: 1 (unreadable " +
                            tmp->Path("spool/00000000000000000002.json") +
                            ": not a whole message (5 bytes))\n"),
            std::string::npos)
      << out.Text();
  EXPECT_NE(out.Text().find("[reporter] kept evidence sent: 1 (0 left)\n"), std::string::npos);
}

// Only a refusal for good drops a message; a refusal for now keeps it, ends the replay, and
// the cycle's own message is then kept untried.
TEST_F(DeliveryTest, OnlyARefusalForGoodDropsAMessage) {
  struct Case {
    int status;
    bool kept;
  };
  const Case cases[] = {{400, false}, {404, false}, {409, false}, {413, false}, {401, true},
                        {403, true},  {408, true},  {425, true},  {429, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Open(seconds(60));
    const std::string want = "evidence failed: " + std::to_string(c.status) + " no";

    // The cycle's own message.
    platform->Script(kEvidencePath, {answer(c.status, "no")});
    auto got = delivery->Deliver(message(1));
    testing::ExpectOutcome(got, want.c_str());
    EXPECT_EQ(spool->Count(), c.kept ? 1u : 0u);

    // A kept message: a refusal for now leaves both it and the cycle's own in the spool.
    ASSERT_OK(spool->Keep(message(2)));
    const size_t before = spool->Count();
    platform->Script(kEvidencePath, {answer(c.status, "no")});
    got = delivery->Deliver(message(3));
    if (c.kept) {
      testing::ExpectOutcome(got, want.c_str());
      EXPECT_EQ(spool->Count(), before + 1);
      EXPECT_EQ(sent().back(), message(1));
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(spool->Count(), 0u);
      EXPECT_EQ(sent().back(), message(3));
    }
  }
}

// Retry-After, in seconds or as a date, after a refusal for now or the last 5xx, pauses
// delivery for as long as it asks, up to ten minutes (beyond the interval): the cycles in the
// pause keep their messages untried, and the first cycle after it sends them all, nothing
// dropped.
TEST_F(DeliveryTest, RetryAfterPausesDeliveryUpToTenMinutes) {
  struct Case {
    const char* name;
    std::vector<Answer> script;
    seconds pause;
  };
  const Case cases[] = {
      {"429 in seconds", {answer(429, "slow down", "30")}, seconds(30)},
      {"503 on every attempt", std::vector<Answer>(4, answer(503, "", "20")), seconds(20)},
      {"longer than the interval", {answer(429, "", "150")}, seconds(150)},
      {"longer than ten minutes", {answer(429, "", "3600")}, seconds(600)},
      {"a date", {answer(429, "", "Fri, 31 Dec 9999 23:59:59 GMT")}, seconds(600)},
      {"a date already past", {answer(429, "", "Sun, 06 Nov 1994 08:49:37 GMT")}, seconds(0)},
      {"malformed", {answer(429, "", "soon")}, seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(seconds(60));
    CaptureStdout out;
    platform->Script(kEvidencePath, c.script);
    ASSERT_FALSE(delivery->Deliver(message(1)));
    const size_t tried = sent().size();

    if (c.pause > seconds(0)) {
      now += c.pause - seconds(1);
      auto held = delivery->Deliver(message(2));
      ASSERT_OK(held);
      EXPECT_FALSE(*held);
      EXPECT_EQ(sent().size(), tried);
      EXPECT_NE(out.Text().find("[reporter] evidence held: the platform asked for a pause, 1s "
                                "left\n"),
                std::string::npos)
          << out.Text();
    }
    now += seconds(1);
    auto got = delivery->Deliver(message(3));
    ASSERT_OK(got);
    EXPECT_TRUE(*got);
    auto all = sent();
    std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(tried), all.end());
    EXPECT_EQ(after, c.pause > seconds(0) ? messages(1, 3)
                                          : (std::vector<std::string>{message(1), message(3)}));
    EXPECT_EQ(spool->Count(), 0u);
  }
}

// The pause is the platform's, not the loop's: one a heartbeat was asked for holds delivery.
TEST_F(DeliveryTest, APauseAskedOfTheHeartbeatHoldsDelivery) {
  httputil::PostEnd refused;
  refused.outcome = httputil::PostOutcome::kUndelivered;
  refused.status = 429;
  refused.retry_after = "30";
  pause->Observe(refused, now, 0);
  auto held = delivery->Deliver(message(1));
  ASSERT_OK(held);
  EXPECT_FALSE(*held);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(kept(), messages(1, 1));
}

// Messages go out under the identity in use when they are sent, every other byte as written:
// kept ones, and the cycle's own, made before the agent registered again.
TEST_F(DeliveryTest, MessagesAreSentUnderTheIdentityInUse) {
  ASSERT_OK(spool->Keep(evidence("srv-1", "tok-1", 1)));
  ASSERT_OK(spool->Keep(evidence("srv-1", "tok-1", 2)));
  ASSERT_OK(spool->Keep(message(3)));  // no evidence head: sent as kept
  identity = {"srv-2", "tok\"2"};
  auto got = delivery->Deliver(evidence("srv-1", "tok-1", 4));
  ASSERT_OK(got);
  EXPECT_EQ(sent(), (std::vector<std::string>{evidence("srv-2", "tok\\\"2", 1),
                                              evidence("srv-2", "tok\\\"2", 2), message(3),
                                              evidence("srv-2", "tok\\\"2", 4)}));
}

}  // namespace
}  // namespace tolvanic::reporter
