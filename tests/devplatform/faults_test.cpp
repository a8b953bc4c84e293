/*
 * Checks the fault rules without a running server: how JSON becomes a Fault, how a Fault is
 * described, and how a FaultTable hands faults out to requests. Two tests run tables of JSON text
 * against an exact description or error message. The other two build faults directly with the
 * fault helper, bypassing ParseFault, and drive a table through Set, Take and List. The timed test
 * passes its own time points, so nothing sleeps.
 */
#include "devplatform/faults.h"

#include <gtest/gtest.h>

#include "support/status.h"

namespace tolvanic::devplatform {
namespace {

// The descriptions also pin the defaults: a fault with only a body answers with status 200, and
// one with neither count nor seconds covers 1 request.
TEST(FaultsTest, ParseAcceptsEachKindOfFault) {
  struct Case {
    std::string_view text, description;
  } cases[] = {
      {R"({"endpoint":"evidence","status":503,"count":2})",
       "evidence: status 503 for the next 2 requests"},
      {R"({"endpoint":"tasks","body":"{not json"})",
       "tasks: status 200, body \"{not json\" for the next 1 request"},
      {R"({"endpoint":"heartbeat","cut":true,"delay_ms":300})",
       "heartbeat: delay 300 ms, cut the connection for the next 1 request"},
      {R"({"endpoint":"register","delay_ms":50})", "register: delay 50 ms for the next 1 request"},
      {R"({"endpoint":"evidence","status":503,"seconds":60})",
       "evidence: status 503 for the next 60 s"},
      {R"({"endpoint":"heartbeat","kind":"drip","seconds":20})",
       "heartbeat: drip for the next 20 s"},
      {R"({"endpoint":"tasks","kind":"many_monitors","delay_ms":10})",
       "tasks: delay 10 ms, many_monitors for the next 1 request"},
      {R"({"endpoint":"evidence","status":429,"retry_after":"3","count":2})",
       "evidence: status 429, Retry-After \"3\" for the next 2 requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Json::parse throws on malformed text, so each row must itself be valid JSON; "{not json" is
    // a proper string whose content is broken.
    auto fault = ParseFault(base::Json::parse(c.text));
    ASSERT_OK(fault);
    EXPECT_EQ(Describe(*fault), c.description);
  }
}

// Rows for a bad count or seconds also carry a valid action such as "cut":true, so the refusal
// comes from the rule under test and not from a missing action.
TEST(FaultsTest, ParseRefusesBadFaults) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({"status":503})", "\"endpoint\" must be one of register, tasks, heartbeat, evidence"},
      {R"({"endpoint":"/daemon/v1/tasks","status":503})",
       "\"endpoint\" must be one of register, tasks, heartbeat, evidence"},
      {R"({"endpoint":"tasks","status":99})", "\"status\" must be an integer from 100 to 599"},
      {R"({"endpoint":"tasks","status":"503"})", "\"status\" must be an integer from 100 to 599"},
      {R"({"endpoint":"tasks","status":503,"count":0})",
       "\"count\" must be an integer from 1 to 1000000"},
      {R"({"endpoint":"tasks","delay_ms":600000})",
       "\"delay_ms\" must be an integer from 0 to 60000"},
      {R"({"endpoint":"tasks","cut":"yes"})", "\"cut\" must be true or false"},
      {R"({"endpoint":"tasks","cut":true,"seconds":0})",
       "\"seconds\" must be an integer from 1 to 86400"},
      {R"({"endpoint":"tasks","cut":true,"seconds":5,"count":2})",
       "a fault lasts \"count\" requests or \"seconds\", not both"},
      {R"({"endpoint":"tasks","body":5})", "\"body\" must be a string"},
      {R"({"endpoint":"tasks"})",
       "a fault needs one of \"status\", \"body\", \"cut\", \"kind\" or \"delay_ms\""},
      {R"({"endpoint":"tasks","kind":"meltdown"})",
       "\"kind\" must be one of hang, reset_in_headers, reset_in_body, garbage, huge_body, "
       "drip, endless_chunked, gzip_bomb, redirect_loop, huge_header, wrong_shape, "
       "many_monitors"},
      {R"({"endpoint":"tasks","kind":"hang","status":500})",
       "\"kind\" goes alone: not with \"status\", \"body\" or \"cut\""},
      {R"({"endpoint":"evidence","kind":"many_monitors"})",
       "\"many_monitors\" is a fault of register and tasks only"},
      {R"([])", "a fault must be a JSON object"},
      {R"({"endpoint":"evidence","cut":true,"retry_after":"3"})",
       "\"retry_after\" goes with a \"status\""},
      {R"({"endpoint":"evidence","status":429,"retry_after":"3\r\nX: y"})",
       "\"retry_after\" must be 1-64 printable ASCII characters"},
      {R"({"endpoint":"evidence","status":429,"retry_after":3})",
       "\"retry_after\" must be 1-64 printable ASCII characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto fault = ParseFault(base::Json::parse(c.text));
    // Must be fatal, since error() may be read only when there is no value.
    ASSERT_FALSE(fault.has_value());
    EXPECT_EQ(fault.error().message(), c.error);
  }
}

// Status 0 stands for no status, as in the cut fault below. Seconds is left alone, which makes the
// fault one that counts requests.
Fault fault(std::string endpoint, int status, int64_t count, bool cut = false) {
  Fault f;
  f.Endpoint = std::move(endpoint);
  f.Status = status;
  f.Count = count;
  f.Cut = cut;
  return f;
}

TEST(FaultsTest, TableCountsRequestsOffPerEndpoint) {
  FaultTable table;
  table.Set(fault("evidence", 503, 2));
  table.Set(fault("tasks", 500, 5));
  table.Set(fault("tasks", 401, 1));  // replaces the first

  // An endpoint without a fault gets nothing, and asking for it uses up no other endpoint's fault.
  EXPECT_FALSE(table.Take("heartbeat").has_value());
  // Evidence starts at 2: this Take leaves 1, the next uses the last, and the third finds nothing.
  auto first = table.Take("evidence");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Status, 503);
  EXPECT_EQ(first->Count, 1) << "what remains after this request";
  EXPECT_EQ(table.List()["evidence"]["count"], 1);
  ASSERT_TRUE(table.Take("evidence").has_value());
  EXPECT_FALSE(table.Take("evidence").has_value());

  // Had Set queued the two faults, this would give 500. The new one takes the old one's place,
  // count included, so a single Take empties tasks.
  EXPECT_EQ(table.Take("tasks")->Status, 401);
  EXPECT_FALSE(table.Take("tasks").has_value());

  // Three requests are still owed when Clear runs, so the empty list shows that unspent faults go
  // too.
  table.Set(fault("register", 0, 3, true));
  table.Clear();
  EXPECT_TRUE(table.List().empty());
}

TEST(FaultsTest, AStretchAnswersEveryRequestUntilItsTimeIsUp) {
  using namespace std::chrono_literals;
  FaultTable table;
  // Every time below is an offset from this one point, so the results do not depend on how fast
  // the test runs.
  auto start = FaultTable::Clock::now();
  // The count is 1, yet three Takes succeed below: once Seconds is set, time alone decides.
  Fault stretch = fault("evidence", 503, 1);
  stretch.Seconds = 30;
  table.Set(stretch, start);

  for (auto at : {0s, 1s, 29s}) {
    auto taken = table.Take("evidence", start + at);
    ASSERT_TRUE(taken.has_value()) << at.count();
    EXPECT_EQ(taken->Status, 503);
  }
  // 30 s less the 10 s gone leaves 20, and a timed fault is listed without a count.
  EXPECT_EQ(table.List(start + 10s)["evidence"],
            (base::Json{{"seconds_left", 20}, {"status", 503}}));
  // Half a second is left and is rounded up to 1, so this fault does not show 0 while still in
  // force.
  EXPECT_EQ(table.List(start + 29500ms)["evidence"]["seconds_left"], 1);
  // The end is exclusive: at exactly 30 s the fault is over.
  EXPECT_TRUE(table.List(start + 30s).empty());
  EXPECT_FALSE(table.Take("evidence", start + 30s).has_value());
  // The time asked for lies inside the stretch again, so an empty answer proves that the entry was
  // erased and not merely skipped for its age.
  EXPECT_FALSE(table.Take("evidence", start + 1s).has_value()) << "removed once over";
}

}  // namespace
}  // namespace tolvanic::devplatform
