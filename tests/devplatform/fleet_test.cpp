#include "devplatform/fleet.h"

#include <gtest/gtest.h>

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

TEST(RateLimitTest, RefusalsAreSpreadOverTheFollowingSecondsAtTheRate) {
  RateLimit limit;
  EXPECT_EQ(limit.Admit(10), 0) << "no rate takes everything";
  limit.Set(2);
  std::vector<int64_t> answers;
  for (int i = 0; i < 7; ++i) answers.push_back(limit.Admit(10));
  // Two taken; the five refused come back two a second.
  EXPECT_EQ(answers, (std::vector<int64_t>{0, 0, 1, 1, 2, 2, 3}));
  // A new second takes its two; its refusals queue behind the earlier ones, whose places run
  // to second 13 (two in 11 and 12, one in 13).
  EXPECT_EQ(limit.Admit(11), 0);
  EXPECT_EQ(limit.Admit(11), 0);
  EXPECT_EQ(limit.Admit(11), 2) << "the free place left in second 13";
  EXPECT_EQ(limit.Admit(11), 3) << "second 14";
  // Once the excess is over, a refusal waits only for what is still booked.
  EXPECT_EQ(limit.Admit(30), 0);
  EXPECT_EQ(limit.Admit(30), 0);
  EXPECT_EQ(limit.Admit(30), 1);
  limit.Set(0);
  EXPECT_EQ(limit.Admit(11), 0);
}

}  // namespace
}  // namespace tolvanic::devplatform
