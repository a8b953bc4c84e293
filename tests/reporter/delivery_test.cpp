#include "reporter/delivery.h"

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "support/fake_platform.h"
#include "support/outcome.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::reporter {
namespace {

using testing::Answer;
using testing::CaptureStdout;
using testing::FakePlatform;
using testing::kEvidencePath;

std::string message(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

std::vector<std::string> bodies(const FakePlatform& platform) {
  std::vector<std::string> out;
  for (const auto& r : platform.Requests(kEvidencePath)) out.push_back(r.body);
  return out;
}

Answer answer(int status, std::string body = "") {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

std::vector<Answer> answers(int status, int n) { return std::vector<Answer>(n, answer(status)); }

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = spool::Spool::Open(tmp.Path("spool"));
    ASSERT_OK(opened);
    spool = std::make_unique<spool::Spool>(std::move(*opened));
  }
  base::Result<bool> deliver(const std::string& body) {
    return deliverEvidence(platform.url() + kEvidencePath, body, spool.get(), testing::NoWaits());
  }
  std::vector<std::string> kept() const {
    std::vector<std::string> out;
    for (const auto& e : spool->Oldest(100)) out.push_back(*spool->Read(e));
    return out;
  }

  testing::TempDir tmp;
  FakePlatform platform;
  std::unique_ptr<spool::Spool> spool;
};

TEST_F(DeliveryTest, UndeliveredEvidenceIsKeptAndSentFirstOnceThePlatformIsBack) {
  CaptureStdout out;
  platform.Script(kEvidencePath, answers(503, 8));
  for (int i = 1; i <= 2; ++i) {
    auto sent = deliver(message(i));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "server error: 503 ");
  }
  EXPECT_EQ(kept(), (std::vector<std::string>{message(1), message(2)}));
  // The second cycle's message was not tried: the replay of the first one failed.
  EXPECT_EQ(bodies(platform).size(), 8u);

  auto sent = deliver(message(3));
  ASSERT_OK(sent);
  EXPECT_TRUE(*sent);
  auto all = bodies(platform);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 8, all.end()),
            (std::vector<std::string>{message(1), message(2), message(3)}));
  EXPECT_EQ(spool->Count(), 0u);
  EXPECT_NE(out.Text().find("[reporter] evidence kept for later: 1 waiting (" +
                            std::to_string(message(1).size()) + " bytes)\n"),
            std::string::npos)
      << out.Text();
  EXPECT_NE(out.Text().find("[reporter] kept evidence sent: 2 (0 left)\n"), std::string::npos);
}

TEST_F(DeliveryTest, ABacklogDrainsTenAMessageACycleAndKeepsTheOrder) {
  for (int i = 1; i <= 12; ++i) ASSERT_OK(spool->Keep(message(i)));
  auto sent = deliver(message(13));
  ASSERT_OK(sent);
  EXPECT_FALSE(*sent);  // kept behind the two still waiting
  EXPECT_EQ(bodies(platform).size(), 10u);
  EXPECT_EQ(kept(), (std::vector<std::string>{message(11), message(12), message(13)}));

  sent = deliver(message(14));
  ASSERT_OK(sent);
  EXPECT_TRUE(*sent);
  std::vector<std::string> expected;
  for (int i = 1; i <= 14; ++i) expected.push_back(message(i));
  EXPECT_EQ(bodies(platform), expected);
}

TEST_F(DeliveryTest, RefusedAndTornMessagesAreDroppedWithALine) {
  CaptureStdout out;
  ASSERT_OK(spool->Keep(message(1)));
  ASSERT_OK(spool->Keep(message(2)));
  ASSERT_OK(spool->Keep(message(3)));
  tmp.WriteFile("spool/00000000000000000002.json", "{\"n\":", 0600);  // torn
  platform.Script(kEvidencePath, {answer(400, "bad evidence")});

  auto sent = deliver(message(4));
  ASSERT_OK(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(bodies(platform), (std::vector<std::string>{message(1), message(3), message(4)}));
  EXPECT_EQ(spool->Count(), 0u);
  EXPECT_NE(out.Text().find("[reporter] kept evidence dropped: 1 (refused: evidence failed: 400 "
                            "bad evidence)\n"),
            std::string::npos)
      << out.Text();
  EXPECT_NE(out.Text().find("[reporter] kept evidence dropped: 1 (unreadable " +
                            tmp.Path("spool/00000000000000000002.json") +
                            ": not a whole message (5 bytes))\n"),
            std::string::npos)
      << out.Text();
  EXPECT_NE(out.Text().find("[reporter] kept evidence sent: 1 (0 left)\n"), std::string::npos);
}

TEST_F(DeliveryTest, EvidenceRefusedWithA4xxIsNotKept) {
  platform.Script(kEvidencePath, {answer(401, "unknown server or invalid session token")});
  auto sent = deliver(message(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "evidence failed: 401 unknown server or invalid session token");
  EXPECT_EQ(spool->Count(), 0u);
}

TEST(DeliveryWithoutSpool, IsOnePlainPost) {
  FakePlatform platform;
  platform.Script(kEvidencePath, answers(503, 4));
  auto sent =
      deliverEvidence(platform.url() + kEvidencePath, message(1), nullptr, testing::NoWaits());
  ASSERT_FALSE(sent);
  EXPECT_EQ(bodies(platform).size(), 4u);
}

}  // namespace
}  // namespace tolvanic::reporter
