/*
 * Checks the figures a fleet report is built from, on small hand-made records: which evidence
 * cycles were lost, the request rates over a span, the drawn plot and the command-line options.
 * The rate and plot tests share a path: secondRow builds rows, ParseSeconds turns them into
 * seconds, and RatesOver or Plot works on those.
 */
#include "fleet/fleet.h"

#include <gtest/gtest.h>

#include "support/status.h"

namespace tolvanic::fleet {
namespace {

using base::Json;

// Cycles count from 1 up to the number made. With 11 made and 9 the newest recorded, the gaps 3
// and 5 stay lost and 10 and 11 join them, so four are lost. A null record loses every cycle made.
TEST(CompletenessTest, LostCyclesAreTheGapsAndWhatNeverArrivedAfterTheNewest) {
  struct Case {
    std::string_view name;
    Json recorded;
    int64_t made;
    int64_t lost_count;
    std::vector<int64_t> lost;
    int64_t duplicates;
  };
  // The record agrees with itself: nine cycles less the two missing leaves seven.
  const Json gaps = {{"cycles", 7},       {"max_cycle", 9},     {"duplicates", 2},
                     {"missing", {3, 5}}, {"missing_count", 2}, {"registrations", 1}};
  const Case cases[] = {
      {"every cycle arrived",
       {{"cycles", 4}, {"max_cycle", 4}, {"missing", Json::array()}},
       4,
       0,
       {},
       0},
      {"gaps below the newest", gaps, 9, 2, {3, 5}, 2},
      {"the last cycles never came", gaps, 11, 4, {3, 5, 10, 11}, 2},
      {"a host the platform never heard of", Json(), 3, 3, {1, 2, 3}, 0},
      {"an agent that made no cycle", Json(), 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Completeness got = CompletenessOf("fleet-0001", c.recorded, c.made);
    EXPECT_EQ(got.LostCount, c.lost_count);
    EXPECT_EQ(got.Lost, c.lost);
    EXPECT_EQ(got.Duplicates, c.duplicates);
  }
}

// Builds a row of 17 numbers: the second, then four outcomes for each of four request kinds.
// Heartbeats taken land at index 9, those limited at 10 and evidence taken at 13.
Json secondRow(int64_t at, int64_t heartbeats, int64_t evidence, int64_t limited = 0) {
  // register, tasks, heartbeat, evidence; each taken, 429, 401, failed.
  Json row = Json::array({at});
  // The element type is spelled out because a plain braced list mixing int and int64_t would not
  // deduce one.
  for (int64_t n : std::initializer_list<int64_t>{0, 0, 0, 0, 0, 0, 0, 0, heartbeats, limited, 0, 0,
                                                  evidence, 0, 0, 0}) {
    row.push_back(n);
  }
  return row;
}

TEST(RatesTest, QuietSecondsCountAsZeroAndThePeakIsTheBusiestSecond) {
  const Json record = {{"seconds",
                        {secondRow(100, 10, 5), secondRow(101, 40, 20, 6), secondRow(104, 10, 0),
                         Json::array({105, 1})}}};
  const auto seconds = ParseSeconds(record);
  ASSERT_EQ(seconds.size(), 3u) << "a malformed row is left out";
  const Rates r = RatesOver(seconds, 100, 105);  // five seconds, two of them silent
  // Limited requests count towards the total: second 101 gives 40 + 20 + 6 = 66, while just 60 of
  // them count as taken.
  EXPECT_DOUBLE_EQ(r.All, (15 + 66 + 10) / 5.0);
  EXPECT_DOUBLE_EQ(r.Kind[2], (10 + 46 + 10) / 5.0);
  EXPECT_DOUBLE_EQ(r.Limited, 6 / 5.0);
  EXPECT_DOUBLE_EQ(r.Taken, (15 + 60 + 10) / 5.0);
  EXPECT_EQ(r.Peak, 66);
  EXPECT_EQ(r.PeakAt, 101);
  // The end of a span is excluded, so the ten heartbeats of second 104 stay out.
  EXPECT_DOUBLE_EQ(RatesOver(seconds, 102, 104).All, 0);
  EXPECT_DOUBLE_EQ(RatesOver(seconds, 104, 104).All, 0) << "an empty span";
}

TEST(PlotTest, MarksAreDrawnWithTheirLabelsEscaped) {
  const Json record = {{"seconds", {secondRow(100, 10, 5), secondRow(110, 30, 5)}}};
  const std::string svg = Plot(ParseSeconds(record), {{105, "outage <503>"}}, "a & b");
  EXPECT_TRUE(svg.starts_with("<svg ")) << svg;
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_NE(svg.find("outage &lt;503&gt;"), std::string::npos);
  EXPECT_NE(svg.find("a &amp; b"), std::string::npos);
  // The busiest second is 110, with 30 heartbeats and 5 evidence requests.
  EXPECT_NE(svg.find(">35/s<"), std::string::npos) << "the axis tops at the busiest second";
}

TEST(OptionsTest, DefaultsFollowTheScenarioAndBadValuesAreNamed) {
  auto cold = ParseOptions({"--scenario", "cold-start", "--agents", "500"});
  ASSERT_OK(cold);
  EXPECT_TRUE(cold->Together) << "cold start is every agent in the same second";
  EXPECT_EQ(cold->RegisterRate, 25);
  EXPECT_EQ(cold->StaggerSeconds, cold->Report);

  struct Case {
    std::vector<std::string> args;
    std::string_view error;
  };
  const Case bad[] = {
      {{"--scenario", "meltdown"}, "unknown scenario meltdown"},
      {{"--agents", "0"}, "--agents wants a whole number from 1 to 5000"},
      {{"--agents"}, "unknown option or missing value: --agents"},
      {{"--report", "x"}, "--report wants a whole number from 1 to 3600"},
  };
  for (const Case& c : bad) {
    // The assertion leaves the test here on a parsed value, since error() may be read only when
    // there is none.
    auto parsed = ParseOptions(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tolvanic::fleet
