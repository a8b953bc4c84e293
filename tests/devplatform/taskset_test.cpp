/*
 * Checks how task text becomes a parsed set, how result labels lead back to monitor keys, how
 * custom commands are signed with a server's token, and how a file-backed source follows its file.
 * What ParseTaskSet returns is passed on to ResultNames, TasksReply and MonitorList, while
 * expected signatures are computed with HmacSha256Hex instead of being spelled out. The TaskSource
 * tests use real files in a temporary directory; in the first of them each step builds on the set
 * left by the step before.
 */
#include "devplatform/taskset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "devplatform/signing.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::devplatform {
namespace {

using base::Json;

TEST(TaskSetTest, ParsesTheTasksReplyForm) {
  auto tasks = ParseTaskSet(
      R"({"role":"web","monitors":{"root":{"type":"disk","mount":"/"}},"maintenance_active":true})");
  ASSERT_OK(tasks);
  EXPECT_EQ(tasks->Role, "web");
  EXPECT_EQ(tasks->Monitors.size(), 1u);
  EXPECT_TRUE(tasks->MaintenanceActive);

  // A null "monitors" counts as no monitors, and the absent keys fall back to defaults: role
  // "dev", maintenance off.
  auto empty = ParseTaskSet(R"({"monitors":null})");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Role, "dev");
  EXPECT_TRUE(empty->Monitors.empty());
  EXPECT_FALSE(empty->MaintenanceActive);
}

TEST(TaskSetTest, RefusesOtherShapes) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"[]", "the task set must be a JSON object"},
      {R"({"monitors":[]})", "\"monitors\" must be an object"},
      {R"({"monitors":{"a":1}})", "monitor \"a\" must be an object"},
      {R"({"maintenance_active":"yes"})", "\"maintenance_active\" must be true or false"},
      {R"({"role":5})", "\"role\" must be a string"},
      {R"({"role":"a"} {})", ""},  // trailing text: the JSON reader's own message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tasks = ParseTaskSet(c.text);
    ASSERT_FALSE(tasks.has_value());
    // A row with an empty error checks only that the text is refused.
    if (!c.error.empty()) {
      EXPECT_EQ(tasks.error().message(), c.error);
    }
  }
}

TEST(TaskSetTest, NamesEachResultLabelByTheKeysThatGiveIt) {
  // A label is the type plus what the check works on: the command for custom, the path for log,
  // the name for process. "sshd" has no name, so its key stands in. Two monitors with the same
  // command share one label, which is why a label leads to a list of keys.
  auto tasks = ParseTaskSet(R"({"monitors":{
    "kernel":       {"type":"custom","command":"uname -sr"},
    "kernel again": {"type":"custom","command":"uname -sr"},
    "app errors":   {"type":"log","path":"/tmp/app.log","pattern":"ERROR"},
    "web up":       {"type":"process","name":"nginx"},
    "sshd":         {"type":"service"},
    "shouting":     {"TYPE":"custom","Command":"date"},
    "no command":   {"type":"custom"},
    "cpu":          {"type":"cpu"},
    "bad port":     {"type":"port","port":"80"}}})");
  ASSERT_OK(tasks);
  // Keys come in key order; a monitor no check runs (so no result) has no label.
  EXPECT_EQ(ResultNames(*tasks), Json::parse(R"({
    "custom:uname -sr": ["kernel", "kernel again"],
    "log:/tmp/app.log": ["app errors"],
    "process:nginx": ["web up"],
    "service:sshd": ["sshd"],
    "custom:date": ["shouting"]})"));
}

TEST(TaskSetTest, SignsOnlyUnsignedCustomCommands) {
  const std::string token = "session-token";
  // The signature covers the command text alone, keyed by the session token.
  const std::string good = HmacSha256Hex(token, "echo hi");
  struct Case {
    std::string_view name;
    Json monitor;
    Json want;
  } cases[] = {
      {"custom gets signed", Json{{"type", "custom"}, {"command", "echo hi"}},
       Json{{"type", "custom"}, {"command", "echo hi"}, {"signature", good}}},
      {"keys in capitals are read as the agent reads them",
       Json{{"TYPE", "custom"}, {"Command", "echo hi"}},
       Json{{"TYPE", "custom"}, {"Command", "echo hi"}, {"signature", good}}},
      {"a given signature is kept",
       Json{{"type", "custom"}, {"command", "echo hi"}, {"signature", "00ff"}},
       Json{{"type", "custom"}, {"command", "echo hi"}, {"signature", "00ff"}}},
      {"no command, nothing to sign", Json{{"type", "custom"}}, Json{{"type", "custom"}}},
      {"other types untouched", Json{{"type", "disk"}, {"command", "x"}},
       Json{{"type", "disk"}, {"command", "x"}}},
      {"type matching is exact", Json{{"type", "Custom"}, {"command", "x"}},
       Json{{"type", "Custom"}, {"command", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole objects are compared, so an added, renamed or lost key fails too: the monitor with
    // "TYPE" and "Command" must keep that spelling and gain only "signature".
    EXPECT_EQ(SignedMonitor(c.monitor, token), c.want);
  }
}

TEST(TaskSetTest, RepliesAreSignedPerServerAndNamedInTheRegistrationList) {
  auto tasks = ParseTaskSet(
      R"({"role":"db","monitors":{"k1":{"type":"custom","command":"true"},"k2":{"type":"port","port":22,"name":"ssh"}}})");
  ASSERT_OK(tasks);
  // One parsed set serves two servers: the signature of k1 depends on the token passed in, so each
  // reply must be built with the token of the server that gets it.
  const Json reply_a = TasksReply(*tasks, "token-a");
  const Json reply_b = TasksReply(*tasks, "token-b");
  EXPECT_EQ(reply_a["role"], "db");
  EXPECT_EQ(reply_a["maintenance_active"], false);
  EXPECT_EQ(reply_a["monitors"]["k1"]["signature"], HmacSha256Hex("token-a", "true"));
  EXPECT_EQ(reply_b["monitors"]["k1"]["signature"], HmacSha256Hex("token-b", "true"));
  EXPECT_FALSE(reply_a["monitors"]["k1"].contains("name"));

  // An array has no keys to tell monitors apart, so here a monitor without a name takes its key:
  // k1 is listed as "k1", while k2 keeps its own name "ssh". The keyed reply above adds no name.
  const Json list = MonitorList(*tasks, "token-a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "k1");
  EXPECT_EQ(list[0]["signature"], HmacSha256Hex("token-a", "true"));
  EXPECT_EQ(list[1]["name"], "ssh");
}

TEST(TaskSourceTest, FollowsTheFileAndKeepsTheLastGoodSet) {
  testing::TempDir dir;
  const std::string path = dir.Path("monitors.json");
  TaskSource source(path);
  ASSERT_OK(source.Load());
  EXPECT_TRUE(source.Current().Monitors.empty()) << "a missing file serves the empty set";

  dir.WriteFile("monitors.json", R"({"monitors":{"a":{"type":"disk","mount":"/"}}})");
  // No second Load is needed: Current itself notices that the file has appeared.
  EXPECT_EQ(source.Current().Monitors.size(), 1u);

  // Same size and possibly the same mtime: a rename still changes the inode.
  dir.WriteFile("next.json", R"({"monitors":{"b":{"type":"disk","mount":"/"}}})");
  // Renaming replaces the target in one step, so the source meets either the old file or the
  // complete new one, never a half-written text.
  ASSERT_EQ(::rename(dir.Path("next.json").c_str(), path.c_str()), 0);
  EXPECT_TRUE(source.Current().Monitors.contains("b"));

  dir.WriteFile("next.json", R"({"monitors": broken)");
  ASSERT_EQ(::rename(dir.Path("next.json").c_str(), path.c_str()), 0);
  EXPECT_TRUE(source.Current().Monitors.contains("b")) << "a broken file keeps the last set";

  dir.WriteFile("next.json", R"({"maintenance_active":true})");
  ASSERT_EQ(::rename(dir.Path("next.json").c_str(), path.c_str()), 0);
  // A good file after the broken one is taken up again, so one failed read does not freeze the
  // source on its old set.
  EXPECT_TRUE(source.Current().MaintenanceActive);
}

TEST(TaskSourceTest, LoadFailsOnABrokenFile) {
  testing::TempDir dir;
  TaskSource source(dir.WriteFile("monitors.json", "{"));
  // Load reports a broken file as an error, whereas Current, as the test above shows, goes on
  // serving the last good set. The message names the path first.
  auto loaded = source.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message().starts_with("monitors file " + source.path() + ": "))
      << loaded.error().message();
}

}  // namespace
}  // namespace tolvanic::devplatform
