#include "devplatform/fleet.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvanic::devplatform {
namespace {

using base::Json;

TEST(CycleOfTest, ReadsTheNumberAfterTheMarkerInAnyResultValue) {
  struct Case {
    std::string_view name;
    Json evidence;
    std::optional<int64_t> cycle;
  };
  auto withValue = [](Json value) {
    return Json{{"monitors",
                 {{{"monitor", "cpu"}, {"value", 12.5}},
                  {{"monitor", "custom:x"}, {"value", std::move(value)}}}}};
  };
  const Case cases[] = {
      {"custom check output", withValue("exit=0 (expected 0) | fleet-cycle 42"), 42},
      {"no marker", withValue("exit=0 (expected 0) | hello"), std::nullopt},
      {"marker without digits", withValue("fleet-cycle x"), std::nullopt},
      {"zero is no cycle", withValue("fleet-cycle 0"), std::nullopt},
      {"above the bound", withValue("fleet-cycle 99999999"), std::nullopt},
      {"monitors not a list", Json{{"monitors", "fleet-cycle 3"}}, std::nullopt},
      {"not an object", Json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CycleOf(c.evidence), c.cycle);
  }
}

TEST(FleetRecordTest, ListsGapsAndDuplicatesPerHostAndSurvivesNothingButClear) {
  FleetRecord record;
  for (int64_t cycle : {1, 2, 2, 4, 7, 7, 7}) record.Evidence("web-1", 1000 + cycle, cycle, 2000);
  record.Evidence("web-1", 990, std::nullopt, 2001);  // no marker: counted, no cycle
  record.Registered("web-1", 900);
  record.Registered("web-1", 1500);
  record.Count(Kind::kEvidence, Answer::kTaken, 2000);
  record.Count(Kind::kEvidence, Answer::kLimited, 2000);
  record.Count(Kind::kRegister, Answer::kRefused, 2003);

  const Json doc = record.Json();
  const Json& host = doc["hosts"]["web-1"];
  EXPECT_EQ(host["registrations"], 2);
  EXPECT_EQ(host["registered_at"], 1500);
  EXPECT_EQ(host["evidence"], 8);
  EXPECT_EQ(host["evidence_timestamp"], 1007) << "the newest stamp, whatever the order";
  EXPECT_EQ(host["cycles"], 4);
  EXPECT_EQ(host["max_cycle"], 7);
  EXPECT_EQ(host["duplicates"], 3);
  EXPECT_EQ(host["missing"], Json({3, 5, 6}));
  EXPECT_EQ(host["missing_count"], 3);
  ASSERT_EQ(doc["seconds"].size(), 2u) << doc["seconds"];
  EXPECT_EQ(doc["seconds"][0], Json({2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(doc["seconds"][1][0], 2003);
  EXPECT_EQ(doc["seconds"][1][3], 1);

  record.Clear();
  EXPECT_TRUE(record.Json()["hosts"].empty());
}

TEST(FleetRecordTest, MissingCyclesAreCountedInFullButListedWithinTheBound) {
  FleetRecord record;
  record.Evidence("h", 1, kMaxCycle, 1);
  const Json host = record.Json()["hosts"]["h"];
  EXPECT_EQ(host["missing_count"], kMaxCycle - 1);
  EXPECT_EQ(host["missing"].size(), kMaxListedMissing);
}

// The wait asked of refused requests grows while more than a twentieth of the rate is refused,
// and shrinks while fewer requests come than the rate; refusals of one second are spread over
// half to one and a half times it.
TEST(RateLimitTest, TheWaitFollowsTheRefusalsAndIsSpread) {
  RateLimit limit;
  EXPECT_EQ(limit.Admit(10), 0) << "no rate takes everything";
  limit.Set(20);
  // Sends `asked` requests in second `now`; returns the Retry-After of the refused ones.
  auto second = [&](int64_t now, int asked) {
    std::vector<int64_t> waits;
    for (int i = 0; i < asked; ++i) {
      if (int64_t w = limit.Admit(now); w > 0) waits.push_back(w);
    }
    return waits;
  };
  EXPECT_EQ(second(10, 20).size(), 0u) << "the rate is taken";
  EXPECT_EQ(second(11, 21), (std::vector<int64_t>{1})) << "one refused: the wait stays 1 s";
  // Two refused of 20 is over a twentieth: 1.5 s, then 2.25 s, 3.375 s ...
  second(12, 40);
  second(13, 40);
  const auto waits = second(14, 36);
  ASSERT_EQ(waits.size(), 16u);
  EXPECT_EQ(*std::ranges::min_element(waits), 1) << "half of 2.25 s, at least 1";
  EXPECT_EQ(*std::ranges::max_element(waits), 3) << "one and a half times 2.25 s";
  // Over a lasting excess the wait keeps growing, up to its bound.
  for (int64_t now = 15; now < 40; ++now) second(now, 40);
  auto long_waits = second(40, 36);
  EXPECT_GE(*std::ranges::min_element(long_waits), RateLimit::kMaxWait / 2 - 1);
  EXPECT_LE(*std::ranges::max_element(long_waits), RateLimit::kMaxWait * 3 / 2);
  EXPECT_EQ(limit.LongestWait(), *std::ranges::max_element(long_waits));
  // Fewer requests than the rate for a while bring it back down to 1 s.
  for (int64_t now = 41; now < 100; ++now) second(now, 10);
  EXPECT_EQ(second(100, 21), (std::vector<int64_t>{1}));
  limit.Set(0);
  EXPECT_EQ(limit.Admit(101), 0);
}

}  // namespace
}  // namespace tolvanic::devplatform
