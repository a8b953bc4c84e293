/*
 * Checks how a list of configured monitors becomes a list of results, first for a single monitor
 * through dispatchMonitor and then for whole cycles through RunAll. A cycle adds the built-in cpu,
 * memory and disk results to those of the configured checks, which run side by side and report as
 * they finish. Most tests therefore compare names without regard to order. Local servers,
 * temporary files and stub commands on the path stand in for the outside world, while the built-in
 * checks look at the real host.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/text.h"
#include "collector/collector_internal.h"
#include "expect.h"
#include "support/path_stubs.h"
#include "support/servers.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_THREAD__)
// The test servers run in libcpp-httplib, which is built without ThreadSanitizer: its
// function-local statics are checked inline there, unseen, so two workers answering at once
// read as a race.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

namespace tolvanic::collector {
namespace {

std::vector<std::string> names(const CollectorResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.Monitors) out.push_back(m.Monitor);
  return out;
}

// A multiset ignores the order in which checks finish but still counts duplicates, which a plain
// set would hide.
std::multiset<std::string> nameSet(const CollectorResult& r) {
  auto n = names(r);
  return {n.begin(), n.end()};
}

TEST(DispatchMonitor, SkipsUnknownTypesAndMissingRequiredFields) {
  // Types must match exactly, so "Disk" and "disk " with a trailing space are unknown. A log
  // monitor needs both its path and its pattern, hence a row lacking each. The types cpu and
  // memory are skipped as well, since RunAll delivers those results by itself.
  const MonitorConfig skipped[] = {
      {.Type = "cpu"},
      {.Type = "memory"},
      {.Type = "Disk", .Mount = "/"},
      {.Type = "disk ", .Mount = "/"},
      {.Type = "swap", .Name = "x"},
      {.Type = "", .Name = "x"},
      {.Type = "disk"},
      {.Type = "port", .Port = 0},
      {.Type = "port", .Port = -1},
      {.Type = "process"},
      {.Type = "service"},
      {.Type = "docker"},
      {.Type = "docker_health"},
      {.Type = "url"},
      {.Type = "log", .Path = "/var/log/syslog"},
      {.Type = "log", .Pattern = "x"},
      {.Type = "custom", .Signature = "ab"},
  };
  for (const auto& m : skipped) {
    SCOPED_TRACE("type \"" + m.Type + "\"");
    EXPECT_FALSE(dispatchMonitor(m, "token").has_value());
    // The label has to be absent in just the cases where dispatch gives nothing, or a skipped
    // monitor would still have a name to report under.
    EXPECT_FALSE(ResultLabel(m).has_value());
  }
}

TEST(DispatchMonitor, AppliesDefaultsForValuesNotAboveZero) {
  testing::PathStubs stubs;
  // The stub answers according to its fifth argument: "starting" when that mentions Health,
  // "running" otherwise. The value in the result thus reveals which of the two questions the check
  // asked.
  stubs.Add("sudo", "case \"$5\" in *Health*) echo starting;; *) echo running;; esac");
  testing::TempDir dir;
  std::string lines;
  // With 150 lines the file is longer than the default window, so "checked 100 lines" can only
  // come from that default.
  for (int i = 0; i < 150; ++i) lines += "line\n";
  std::string log = dir.WriteFile("app.log", lines);
  testing::LoopbackServer srv;
  // A 204 is a success too, so the critical result shows that the default demands exactly 200.
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  srv.Start();

  struct Case {
    std::string_view name;
    MonitorConfig monitor;
    std::string monitor_name;
    std::string status;
    std::string value_prefix;
  };
  // Each row leaves a setting out or gives one that is not above zero, and the default shows in
  // the value. A docker monitor picks its question by Command, whereas docker_health ignores it:
  // "paused" still leads to the health answer.
  const Case cases[] = {
      {"disk threshold -5 means 90",
       {.Type = "disk", .Mount = "/proc", .Threshold = -5},
       "disk:/proc",
       "ok",
       "0.0% (threshold: 90%)"},
      {"process minimum 0 means 1",
       {.Type = "process", .Name = "no-such-process-anywhere", .MinCount = 0},
       "process:no-such-process-anywhere",
       "critical",
       "0 running (min: 1)"},
      {"log window 0 means 100",
       {.Type = "log", .Path = log, .Pattern = "zzz", .Window = 0},
       "log:" + log,
       "ok",
       "checked 100 lines, no matches for pattern"},
      {"url expected status 0 means 200",
       {.Type = "url", .URL = srv.Url("/"), .Expect = 0},
       "url:" + srv.Url("/"),
       "critical",
       "got 204, expected 200 (took "},
      {"docker without a state checks running",
       {.Type = "docker", .Name = "web"},
       "docker:web",
       "ok",
       "running"},
      {"docker with state healthy checks health",
       {.Type = "docker", .Name = "web", .Command = "healthy"},
       "docker:web",
       "critical",
       "starting"},
      {"docker_health checks health",
       {.Type = "docker_health", .Name = "web", .Command = "paused"},
       "docker:web",
       "critical",
       "starting"},
      {"custom without a token is refused",
       {.Type = "custom", .Command = "echo hi", .Signature = std::string(64, 'a')},
       "custom:echo hi",
       "error",
       "rejected: missing or invalid command signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dispatchMonitor(c.monitor, "");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Monitor, c.monitor_name);
    EXPECT_EQ(ResultLabel(c.monitor), c.monitor_name);
    EXPECT_EQ(r->Status, c.status);
    ASSERT_TRUE(std::holds_alternative<std::string>(r->Value));
    // Only the start is compared because the url value ends with the time taken, which differs
    // from run to run.
    EXPECT_TRUE(std::get<std::string>(r->Value).starts_with(c.value_prefix))
        << std::get<std::string>(r->Value);
  }
}

TEST(RunAll, EmptyListGivesTheThreeBuiltInResults) {
  CollectorResult r = RunAll({}, "");
  EXPECT_EQ(nameSet(r), (std::multiset<std::string>{"cpu", "disk", "memory"}));
  EXPECT_TRUE(r.Alerts.empty());
}

TEST(RunAll, OneResultPerDispatchedMonitorIdenticalOnesKept) {
  testing::LoopbackServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  srv.Start();
  testing::TempDir dir;
  std::string log = dir.WriteFile("a.log", "a\nerror 1\n");
  // Four of these eight are skipped: cpu, memory, the capitalised Disk and port 0. The other four,
  // the twin urls included, join the three built-in results to make seven. The built-in "disk" and
  // the configured "disk:/" are separate results.
  std::vector<MonitorConfig> monitors = {
      {.Type = "url", .URL = srv.Url("/")},
      {.Type = "url", .URL = srv.Url("/")},
      {.Type = "cpu"},
      {.Type = "memory"},
      {.Type = "Disk", .Mount = "/"},
      {.Type = "port", .Port = 0},
      {.Type = "log", .Path = log, .Pattern = "error"},
      {.Type = "disk", .Mount = "/"},
  };
  // The copy is there to show that a cycle leaves the caller's list unchanged.
  const std::vector<MonitorConfig> before = monitors;
  CollectorResult r = RunAll(monitors, "token");
  EXPECT_EQ(nameSet(r),
            (std::multiset<std::string>{"cpu", "memory", "disk", "disk:/", "url:" + srv.Url("/"),
                                        "url:" + srv.Url("/"), "log:" + log}));
  EXPECT_EQ(monitors, before);
}

TEST(RunAll, ThrowingCheckGivesItsOwnErrorResultAndKeepsTheOthers) {
  testing::TempDir dir;
  std::string log = dir.WriteFile("a.log", "error 1\n");
  // Not derived from std::exception, so a handler for that class alone would miss it, and no
  // message can be read from it.
  struct NotAnException {};
  const std::vector<MonitorConfig> monitors = {
      {.Type = "process", .Name = "boom"},
      {.Type = "disk", .Mount = "/boom"},
      {.Type = "url", .URL = "http://boom/"},
      {.Type = "custom", .Command = "odd"},
      {.Type = "log", .Path = log, .Pattern = "error"},
  };
  // Stands in for the normal dispatch and throws for four types in four ways. The log monitor goes
  // on to the real check, to show that a healthy one survives beside them.
  DispatchFunc dispatch = [](const MonitorConfig& m,
                             const std::string& token) -> std::optional<MonitorResult> {
    if (m.Type == "process") throw std::runtime_error("regex stack exhausted");
    if (m.Type == "disk") throw std::bad_alloc();
    // Reading index 5 of a one-character string throws std::out_of_range. Its wording belongs to
    // the standard library, so only the beginning is compared below.
    if (m.Type == "url") (void)std::string("x").at(5);
    if (m.Type == "custom") throw NotAnException{};
    return dispatchMonitor(m, token);
  };
  CollectorResult r = runAll(monitors, "", dispatch);
  EXPECT_EQ(nameSet(r),
            (std::multiset<std::string>{"cpu", "memory", "disk", "process:boom", "disk:/boom",
                                        "url:http://boom/", "custom:odd", "log:" + log}));
  for (const MonitorResult& m : r.Monitors) {
    SCOPED_TRACE(m.Monitor);
    if (m.Monitor == "process:boom") {
      ExpectResult(m, m.Monitor, "error", std::string(), "regex stack exhausted");
    } else if (m.Monitor == "disk:/boom") {
      // The value keeps the type that goes with the kind of check even on an error: an integer
      // zero for disk, an empty string for process and custom.
      ExpectResult(m, m.Monitor, "error", int64_t{0}, "std::bad_alloc");
    } else if (m.Monitor == "url:http://boom/") {
      EXPECT_EQ(m.Status, "error");
      EXPECT_TRUE(m.Error.starts_with("basic_string::at")) << m.Error;
    } else if (m.Monitor == "custom:odd") {
      ExpectResult(m, m.Monitor, "error", std::string(),
                   "check ended with an exception of unknown type");
    } else if (m.Monitor == "log:" + log) {
      EXPECT_EQ(m.Status, "critical");
    } else {
      EXPECT_NE(m.Status, "error") << m.Error;  // the built-in checks on the real host
    }
  }
}

TEST(RunAll, ProcessCheckDoesNotCountTheServiceCheckOfTheSameName) {
  // No such daemon runs; the service check's systemctl, slow here, carries the name in its
  // command line while the process check looks.
  const std::string name = base::Sprintf("nginx-tvq%d", static_cast<int>(::getpid()));
  testing::PathStubs stubs;
  // The one-second sleep keeps the command, with the name among its arguments, alive while the
  // process check searches. Without it the two might never overlap and the test would prove
  // nothing.
  stubs.Add("systemctl", "sleep 1; echo inactive; exit 3");
  const std::vector<MonitorConfig> monitors = {{.Type = "service", .Name = name},
                                               {.Type = "process", .Name = name}};
  // The overlap depends on timing, so one good cycle would say little.
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    CollectorResult r = RunAll(monitors, "");
    auto process = std::find_if(r.Monitors.begin(), r.Monitors.end(), [&](const MonitorResult& m) {
      return m.Monitor == "process:" + name;
    });
    // Has to stop the test when the result is absent, since the next line dereferences the
    // iterator.
    ASSERT_NE(process, r.Monitors.end());
    ExpectResult(*process, "process:" + name, "critical", std::string("0 running (min: 1)"),
                 "expected >= 1, found 0");
    EXPECT_EQ(r.Monitors.back().Monitor, "service:" + name);  // it was still running
  }
}

TEST(RunAll, SlowCheckDoesNotHoldBackTheBuiltInResults) {
  testing::LoopbackServer srv;
  srv.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the server's own delay
    res.set_content("late", "text/plain");
  });
  srv.Start();
  std::string url = srv.Url("/slow");
  CollectorResult r = RunAll({{.Type = "url", .URL = url}}, "");
  // Three built-in results and the slow one.
  ASSERT_EQ(r.Monitors.size(), 4u);
  std::vector<std::string> got = names(r);
  EXPECT_EQ(got.back(), "url:" + url);
  // The order among the built-in three is left open; what matters is that they all come before the
  // slow url.
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end() - 1),
            (std::multiset<std::string>{"cpu", "memory", "disk"}));
  // The cycle waits for the late answer instead of dropping it or calling it an error.
  EXPECT_EQ(r.Monitors.back().Status, "ok");
}

TEST(RunAll, ManyMonitorsRunTogether) {
  testing::TempDir dir;
  std::string log = dir.WriteFile("a.log", "x\n");
  std::vector<MonitorConfig> monitors;
  for (int i = 0; i < 300; ++i) {
    // The windows cycle through 1, 2 and 3, so the log checks on the same file are not all
    // identical.
    monitors.push_back({.Type = "log", .Path = log, .Pattern = "x", .Window = 1 + i % 3});
    monitors.push_back({.Type = "port", .Port = 1 + i, .Protocol = "udp"});
  }
  auto start = std::chrono::steady_clock::now();
  CollectorResult r = RunAll(monitors, "");
  // The loop adds two monitors in each of its 300 passes, so 603 results are due, and a lost or
  // doubled one shows in the count.
  EXPECT_EQ(r.Monitors.size(), monitors.size() + 3);
  size_t ports = std::count_if(r.Monitors.begin(), r.Monitors.end(), [](const MonitorResult& m) {
    return m.Monitor.starts_with("port:");
  });
  // Whether a port is in use does not matter here: each port monitor must give a result either
  // way.
  EXPECT_EQ(ports, 300u);
  // The bound is wide on purpose for slow machines; it catches a cycle that stalls, not one that
  // is a little slower.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tolvanic::collector
