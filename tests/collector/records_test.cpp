/*
 * Pins the JSON form of the monitor configuration, the single result and the collector result by
 * comparing whole encoded strings, so field order and escaping count as well as content.
 * Configurations are also decoded: from their own encoding, from keys in other letter case, and
 * from values of the wrong type. The decoding tests parse the text first and pass the parsed value
 * to the decoder, which fills a caller's object and reports errors separately.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "collector/collector.h"
#include "support/status.h"

namespace tolvanic::collector {
namespace {

// Runs one record through a fresh writer using the given write function. If finishing fails, the
// expectation records it and the empty string returned makes the caller's comparison fail too,
// instead of ending the test program.
template <class T, class Write>
std::string encode(const T& record, Write write) {
  base::JsonWriter w;
  write(w, record);
  auto text = w.Finish();
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

std::string encodeConfig(const MonitorConfig& m) { return encode(m, WriteMonitorConfig); }
std::string encodeResult(const MonitorResult& r) { return encode(r, WriteMonitorResult); }

TEST(MonitorConfigJson, OmitsEmptyFieldsAndKeepsFieldOrder) {
  struct Case {
    std::string_view name;
    MonitorConfig monitor;
    std::string want;
  };
  // Values are given by position, so they must follow the declaration order of the fields. Each
  // one is non-empty and non-zero, since a zero value would be left out of the output.
  MonitorConfig full{"custom", "n", 80, "udp",        "/m",  90, 2,         "http://x/?a=1&b=<2>",
                     200,      -1,  7,  "/var/log/x", "err", 50, "echo hi", true,
                     "abc"};
  const Case cases[] = {
      {"type only", {.Type = "disk"}, R"({"type":"disk"})"},
      {"empty type still written", {}, R"({"type":""})"},
      {"false and zero left out",
       {.Type = "custom", .ExpectExit = 0, .Critical = false},
       R"({"type":"custom"})"},
      {"negative integers kept", {.Type = "port", .Port = -1}, R"({"type":"port","port":-1})"},
      {"every field", full,
       R"({"type":"custom","name":"n","port":80,"protocol":"udp","mount":"/m","threshold":90,)"
       R"("min_count":2,"url":"http://x/?a=1\u0026b=\u003c2\u003e","expect_status":200,)"
       R"("expect_exit":-1,"timeout_seconds":7,"path":"/var/log/x","pattern":"err",)"
       R"("window_lines":50,"command":"echo hi","critical":true,"signature":"abc"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeConfig(c.monitor), c.want);
  }
}

TEST(MonitorConfigJson, DecodeRoundTripsTheEncoding) {
  // Every field is set to a non-zero value, so a field lost in either direction shows up as a
  // difference in the final comparison.
  MonitorConfig full{"custom", "n", 80,           "udp", "/m", 90,        2,    "http://x/", 200,
                     -1,       7,   "/var/log/x", "err", 50,   "echo hi", true, "abc"};
  auto json = base::ParseJson(encodeConfig(full));
  ASSERT_OK(json);
  MonitorConfig decoded;
  ASSERT_OK(DecodeMonitorConfig(*json, decoded));
  EXPECT_EQ(decoded, full);
}

TEST(MonitorConfigJson, DecodesKeysWithoutRegardToCase) {
  // The extra key "other" must be ignored without an error.
  auto upper = base::ParseJson(
      R"({"TYPE":"url","URL":"http://a/","Expect_Status":204,"Timeout_Seconds":3,"other":1})");
  auto lower = base::ParseJson(
      R"({"type":"url","url":"http://a/","expect_status":204,"timeout_seconds":3})");
  ASSERT_OK(upper);
  ASSERT_OK(lower);
  MonitorConfig a, b;
  ASSERT_OK(DecodeMonitorConfig(*upper, a));
  ASSERT_OK(DecodeMonitorConfig(*lower, b));
  EXPECT_EQ(a, b);
  // Equality alone would also hold if both decodes had left the field at zero, so one value is
  // checked directly.
  EXPECT_EQ(a.Expect, 204);
}

TEST(MonitorConfigJson, WrongTypesAreZeroedAndReportedAfterTheRest) {
  struct Case {
    std::string_view name;
    std::string json;
    MonitorConfig want;
    bool ok;
  };
  // A null leaves the field at zero and is no error. A mismatch also leaves zero but is reported,
  // and keys after it are still decoded: "port":"80" fails, yet type and name arrive. Integers
  // must be written as plain integers, so 1e2 is refused although it equals 100.
  const Case cases[] = {
      {"nulls leave zero", R"({"type":"port","port":null,"name":null})", {.Type = "port"}, true},
      {"text for integer",
       R"({"port":"80","type":"port","name":"web"})",
       {.Type = "port", .Name = "web"},
       false},
      {"fraction for integer",
       R"({"type":"log","window_lines":1.5,"path":"/x"})",
       {.Type = "log", .Path = "/x"},
       false},
      {"exponent for integer", R"({"type":"log","window_lines":1e2})", {.Type = "log"}, false},
      {"number for text", R"({"type":7,"name":"n"})", {.Name = "n"}, false},
      {"string for bool", R"({"type":"x","critical":"true"})", {.Type = "x"}, false},
      {"null document", "null", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = base::ParseJson(c.json);
    ASSERT_OK(json);
    MonitorConfig got;
    auto status = DecodeMonitorConfig(*json, got);
    EXPECT_EQ(status.has_value(), c.ok);
    // Compared on failure as well, because the partly filled object is part of the contract.
    EXPECT_EQ(got, c.want);
  }
}

TEST(MonitorConfigJson, DecodesListsKeepingOrderAndBadElements) {
  auto json = base::ParseJson(R"([{"type":"a"},{"type":"b","port":"x"},5,{"type":"c"}])");
  ASSERT_OK(json);
  std::vector<MonitorConfig> got;
  // One bad element fails the call as a whole but does not shorten the list: the 5 becomes a
  // default configuration in its place, so later elements keep their index.
  EXPECT_FALSE(DecodeMonitorConfigs(*json, got).has_value());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Type, "a");
  EXPECT_EQ(got[1].Type, "b");
  EXPECT_EQ(got[2], MonitorConfig{});
  EXPECT_EQ(got[3].Type, "c");

  for (std::string text : {"null", R"({"type":"a"})", "7"}) {
    SCOPED_TRACE(text);
    auto value = base::ParseJson(text);
    ASSERT_OK(value);
    // Filled with two entries beforehand to show that the decoder clears old content, both for
    // null, which succeeds, and for an object or a number, which fail.
    got.assign(2, MonitorConfig{});
    auto status = DecodeMonitorConfigs(*value, got);
    EXPECT_EQ(status.has_value(), text == "null");
    EXPECT_TRUE(got.empty());
  }
}

TEST(MonitorResultJson, EncodesTextOrIntegerValuesAndOmitsEmptyError) {
  struct Case {
    std::string_view name;
    MonitorResult result;
    std::string want;
  };
  const Case cases[] = {
      {"text value, no error",
       {"port:22", "ok", 1700000000, std::string("open"), ""},
       R"({"monitor":"port:22","status":"ok","timestamp":1700000000,"value":"open"})"},
      {"metric error has integer 0",
       {"cpu", "error", 5, int64_t{0}, "open /proc/loadavg: no such file or directory"},
       R"({"monitor":"cpu","status":"error","timestamp":5,"value":0,)"
       R"("error":"open /proc/loadavg: no such file or directory"})"},
      {"log line with <, & and invalid utf-8",
       {"log:/x", "critical", 1, std::string("1 matches found: a<b && \xff\xfe end"), ""},
       R"({"monitor":"log:/x","status":"critical","timestamp":1,)"
       R"("value":"1 matches found: a\u003cb \u0026\u0026 \ufffd\ufffd end"})"},
      {"em dash kept as utf-8",
       {"custom:x", "error", 1, std::string("rejected"), "mismatch \u2014 refusing"},
       "{\"monitor\":\"custom:x\",\"status\":\"error\",\"timestamp\":1,\"value\":\"rejected\","
       "\"error\":\"mismatch \xe2\x80\x94 refusing\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeResult(c.result), c.want);
  }
}

TEST(CollectorResultJson, EmptyListsAreWrittenAsEmptyArrays) {
  CollectorResult empty;
  // Empty lists must appear as [] and not as null or a missing key.
  EXPECT_EQ(encode(empty, WriteCollectorResult), R"({"monitors":[],"alerts":[]})");

  CollectorResult two{.Monitors = {{"cpu", "ok", 1, std::string("1.00% (load: 0.04)"), ""},
                                   {"memory", "ok", 2, std::string("5.00%"), ""}},
                      .Alerts = {{"m", "t", "s", ""}}};
  // The j delimiter is needed because the expected text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early. An alert's empty evidence is written,
  // unlike a result's empty error.
  EXPECT_EQ(encode(two, WriteCollectorResult),
            R"j({"monitors":[{"monitor":"cpu","status":"ok","timestamp":1,)j"
            R"j("value":"1.00% (load: 0.04)"},{"monitor":"memory","status":"ok","timestamp":2,)j"
            R"j("value":"5.00%"}],"alerts":[{"monitor":"m","incident_type":"t","severity":"s",)j"
            R"j("evidence":""}]})j");
}

}  // namespace
}  // namespace tolvanic::collector
