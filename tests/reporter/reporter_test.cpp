/*
 * Tests evidence reporting at three levels: the encoder's bytes, a single sendEvidence call with
 * its retries, and the whole loop in RunReporterWithPointer. The loop tests run it on a thread
 * owned by LoopRun and follow it through its printed lines and the requests the platform receives.
 * They then raise the stop signal and join before reading the recorded reports. A QuietHost comes
 * first in the tests that collect, so that the stubbed commands are in place before any cycle
 * starts and outlast the loop's thread.
 */
#include "reporter/reporter.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "lasterror/lasterror.h"
#include "support/capture_stdout.h"
#include "support/fake_platform.h"
#include "support/outcome.h"
#include "support/path_stubs.h"
#include "support/status.h"

namespace tolvanic::reporter {
namespace {

using testing::Answer;
using testing::CaptureStdout;
using testing::FakePlatform;
using testing::kEvidencePath;

// The inventory's commands answer at once with nothing, so cycles stay quick on any host.
class QuietHost {
 public:
  QuietHost() {
    for (const char* cmd : {"sudo", "systemctl", "ss", "df"}) stubs_.AddPrinting(cmd, "", 1);
  }

 private:
  // The stubs last as long as this object. Declared ahead of a LoopRun, it is destroyed after it,
  // and so after the loop's thread has been joined.
  testing::PathStubs stubs_;
};

// A parse failure is recorded without ending the test, because ASSERT macros cannot be used in a
// function that returns a value. The caller then goes on with a default Json.
base::Json parsed(const std::string& body) {
  auto json = base::ParseJson(body);
  EXPECT_TRUE(json.has_value()) << body;
  return json.value_or(base::Json());
}

TEST(EncodeEvidence, WritesTheExactBytes) {
  // Covers both kinds of value: the text "0.5" stays quoted, while the integer 0 is written bare
  // and is not left out for being zero. An empty error drops its key; a filled one is written with
  // < and > escaped.
  EvidenceRequest m{"srv", "tok", 1700000000, {{"cpu", "ok", 1700000000, "0.5", ""}}, {}, {}};
  m.Monitors.push_back({"memory", "error", 1700000001, int64_t{0}, "no <meminfo>"});
  auto body = EncodeEvidence(m);
  ASSERT_OK(body);
  EXPECT_EQ(*body, R"({"server_id":"srv","session_token":"tok","timestamp":1700000000,"monitors":[)"
                   R"({"monitor":"cpu","status":"ok","timestamp":1700000000,"value":"0.5"},)"
                   R"({"monitor":"memory","status":"error","timestamp":1700000001,"value":0,)"
                   R"("error":"no \u003cmeminfo\u003e"}],"alerts":[]})");

  m.Monitors.clear();
  // An absent list and an empty one must stay distinct on the wire: nullopt for services becomes
  // null, an empty vector becomes []. With no Discovery set, as in the first body, the key is
  // missing altogether.
  m.Discovery = discovery::Discovery{std::vector<discovery::DockerContainer>{}, std::nullopt,
                                     std::vector<discovery::ListeningPort>{{22, "sshd"}},
                                     std::vector<discovery::DiskMount>{}};
  body = EncodeEvidence(m);
  ASSERT_OK(body);
  EXPECT_EQ(*body,
            R"({"server_id":"srv","session_token":"tok","timestamp":1700000000,"monitors":[],)"
            R"("alerts":[],"discovery":{"docker":[],"services":null,)"
            R"("ports":[{"port":22,"process":"sshd"}],"mounts":[]}})");
}

TEST(SendEvidence, PostsTheBuiltInResultsAndTheInventoryWhenAsked) {
  QuietHost host;
  FakePlatform platform;
  // The order fixes the indexes used below: requests[0] went without the inventory, requests[1]
  // with it.
  for (bool attach : {false, true}) {
    SCOPED_TRACE(attach);
    ASSERT_OK(sendEvidence(platform.url(), "srv", "tok", {}, attach, testing::NoWaits()));
  }
  auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/daemon/v1/evidence");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
  base::Json plain = parsed(requests[0].body);
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
  // The keys are compared in the order the iterator gives them, which is not alphabetical, so this
  // relies on base::Json keeping the order of the document.
  EXPECT_EQ(keys, (std::vector<std::string>{"server_id", "session_token", "timestamp", "monitors",
                                            "alerts"}));
  std::set<std::string> names;
  for (const auto& result : plain["monitors"]) names.insert(result["monitor"]);
  // With an empty monitor list the three built-in checks still run. A set is used, so neither
  // their order nor a repeated name would be noticed here.
  EXPECT_EQ(names, (std::set<std::string>{"cpu", "memory", "disk"}));
  EXPECT_EQ(plain["alerts"], base::Json::array());
  EXPECT_EQ(plain["server_id"], "srv");
  EXPECT_EQ(plain["session_token"], "tok");

  base::Json with = parsed(requests[1].body);
  ASSERT_TRUE(with.contains("discovery"));
  EXPECT_EQ(with["discovery"]["docker"], base::Json::array());  // the stubbed probe failed
}

TEST(SendEvidence, StatusRules) {
  QuietHost host;
  struct Case {
    const char* name;
    std::vector<Answer> script;
    const char* want_error;
    size_t want_requests;
  };
  // The request counts show the retry rule: a 202 is final after one attempt, a 500 is tried
  // again, and 503s end after four attempts. The last row gives its final answer a different body
  // to show that the error quotes the last attempt, "busy", not an earlier "x".
  const Case cases[] = {
      {"201 is success", {{201, ""}}, nullptr, 1},
      {"202 is a failure", {{202, "queued"}}, "evidence failed: 202 queued", 1},
      {"500 then 200", {{500, ""}, {200, ""}}, nullptr, 2},
      {"four 503s",
       {{503, "x"}, {503, "x"}, {503, "x"}, {503, "busy"}},
       "server error: 503 busy",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.Script(kEvidencePath, c.script);
    auto sent = sendEvidence(platform.url(), "srv", "tok", {}, false, testing::NoWaits());
    EXPECT_EQ(platform.Requests().size(), c.want_requests);
    testing::ExpectOutcome(sent, c.want_error);
  }
}

// Names starting with a dot are skipped, which leaves out "." and "..". On /proc/self/fd the count
// includes the descriptor opendir itself holds; both sides of the comparison include it, so it
// cancels out.
size_t countEntries(const char* dir) {
  size_t n = 0;
  DIR* d = opendir(dir);
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A hundred cycles' work (collection, inventory on its cycles, the exchange) leaves no
// descriptor and no thread behind.
TEST(SendEvidence, LeaksNoDescriptorOrThreadOverAHundredCycles) {
  QuietHost host;
  FakePlatform platform;
  // Warm up the process-wide connection cache and the kept check threads before counting.
  for (int c = 1; c <= 5; ++c) {
    // The inventory is attached in each warm-up cycle, so whatever its probes set up once is
    // already there when the baseline is taken.
    ASSERT_OK(sendEvidence(platform.url(), "srv", "tok", {{"port", "p", 1}}, true,
                           testing::NoWaits()));
  }
  const size_t fds = countEntries("/proc/self/fd");
  const size_t threads = countEntries("/proc/self/task");
  for (int c = 1; c <= 100; ++c) {
    // Attaches the inventory on cycle 1 and every fifth one, the pattern the loop tests expect of
    // the reporter: 21 of these 100 cycles.
    ASSERT_OK(sendEvidence(platform.url(), "srv", "tok", {{"port", "p", 1}}, c == 1 || c % 5 == 0,
                           testing::NoWaits()));
  }
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  // Kept threads grow to the busiest moment's need, which timing may put a little above the
  // warm-up's (a worker not idle yet when the next check comes); a thread a cycle would be 100.
  EXPECT_LE(countEntries("/proc/self/task"), threads + 3);
}

// Everything one loop run shares with its thread. The loop gets references to these fields and its
// callbacks capture this, so the object must stay in place until the thread is joined.
struct LoopRun {
  std::vector<collector::MonitorConfig> monitors;
  // Guards monitors, which a test may replace while the loop is running.
  std::mutex mu;
  // Atomic because the test flips it while the loop's thread reads it through the callback.
  std::atomic<bool> maintenance{false};
  httputil::SharedIdentity identity{{"srv", "tok"}};
  std::shared_ptr<lasterror::Register> reg = lasterror::New();
  base::StopSignal stop;
  std::mutex reports_mu;
  std::vector<CycleReport> reports;  // guarded by reports_mu
  std::thread thread;

  // Call at most once per object: assigning to a std::thread that is still joinable ends the
  // process. The URL is copied into the thread's lambda, since the caller's string may be gone
  // before the loop reads it.
  void Start(const std::string& url, int64_t interval) {
    thread = std::thread([this, url, interval] {
      RunReporterWithPointer(
          url, identity, interval, monitors, mu, [this] { return maintenance.load(); },
          [this](const base::Error& e) { reg->Set(&e); }, stop, testing::NoWaits(), nullptr,
          [this](const CycleReport& r) {
            std::lock_guard lock(reports_mu);
            reports.push_back(r);
          });
    });
  }
  // The stop must be raised before the join, or the join would wait on a loop with no reason to
  // end. This also covers a failed ASSERT that leaves a test early, where destroying a joinable
  // thread would call std::terminate. Tests that have already joined skip the join here.
  ~LoopRun() {
    stop.Raise();
    if (thread.joinable()) thread.join();
  }
};

TEST(RunReporterWithPointer, DiscoveryCyclesMaintenanceAndNewLists) {
  QuietHost host;
  FakePlatform platform;
  CaptureStdout out;
  LoopRun run;
  // Set before Start so that cycle 1 is certain to be skipped.
  run.maintenance = true;
  run.Start(platform.url(), 1);
  ASSERT_TRUE(out.WaitFor("skipped (maintenance active)", 1));
  {
    // The new list goes in before maintenance is lifted, so the first cycle that sends already
    // sees both monitors. Both changes have to land before cycle 2 begins.
    std::lock_guard lock(run.mu);
    run.monitors = {{"port", "p1", 1}, {"port", "p2", 2}};
  }
  run.maintenance = false;
  ASSERT_TRUE(platform.WaitForRequests(kEvidencePath, 4));
  // The platform sees a request before the loop prints its success line, so waiting for the
  // requests alone could stop the test with the fourth line still missing.
  ASSERT_TRUE(out.WaitFor("evidence sent OK", 4));
  run.stop.Raise();
  run.thread.join();

  const std::string text = out.Text();
  EXPECT_TRUE(text.starts_with("[reporter] cycle #1 — skipped (maintenance active)\n")) << text;
  EXPECT_NE(text.find("[reporter] cycle #2 — 2 monitors, discovery=false\n"
                      "[reporter] evidence sent OK\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[reporter] cycle #5 — 2 monitors, discovery=true\n"), std::string::npos)
      << text;
  auto requests = platform.Requests(kEvidencePath);
  ASSERT_GE(requests.size(), 4u);
  // Cycles 2, 3 and 4 carry no inventory; cycle 5 does, though cycle 1 was skipped.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    base::Json body = parsed(requests[i].body);
    EXPECT_EQ(body.contains("discovery"), i == 3);
    // The three built-in checks plus p1 and p2.
    EXPECT_EQ(body["monitors"].size(), 5u);
  }
  // A skipped cycle is not an error, so nothing reached the register. The reports below are read
  // without their mutex, which is fine now that the thread is joined.
  EXPECT_EQ(run.reg->Drain(), "");
  // Each cycle is reported as it ended.
  ASSERT_GE(run.reports.size(), 2u);
  EXPECT_EQ(run.reports[0].cycle, 1);
  EXPECT_TRUE(run.reports[0].skipped);
  EXPECT_EQ(run.reports[1].cycle, 2);
  EXPECT_FALSE(run.reports[1].skipped);
  EXPECT_EQ(run.reports[1].results, 5u);
  EXPECT_TRUE(run.reports[1].sent);
  EXPECT_EQ(run.reports[1].error, "");
}

// A failed cycle prints its error and hands it to the sink; the next cycle sends. A 5xx with a
// 64 KiB body is quoted as 1 KiB and its length, in the line and the last error alike.
TEST(RunReporterWithPointer, FailuresGoToTheSinkAndTheLoopGoesOn) {
  const Answer big{503, "", Answer::Kind::kHuge, 64u << 10};
  struct Case {
    const char* name;
    std::vector<Answer> script;
    std::string want_error;
  };
  // The large answer is scripted four times because one send makes four attempts; with three, the
  // fourth attempt would succeed and cycle 1 would not fail.
  const Case cases[] = {
      {"refused", {{202, "later"}}, "evidence failed: 202 later"},
      {"a large error body",
       {big, big, big, big},
       "server error: 503 " + std::string(1024, 'x') + "... (65536 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietHost host;
    FakePlatform platform;
    platform.Script(kEvidencePath, c.script);
    CaptureStdout out;
    LoopRun run;
    run.Start(platform.url(), 1);
    // Cycle 1 fails, so the first success line belongs to cycle 2 and marks the moment when both
    // cycles can be checked.
    ASSERT_TRUE(out.WaitFor("evidence sent OK", 1));
    run.stop.Raise();
    run.thread.join();
    // Searched as one unbroken block, so the error must sit directly between the two cycle lines
    // with nothing else printed among them.
    EXPECT_NE(out.Text().find("[reporter] cycle #1 — 0 monitors, discovery=true\n"
                              "[reporter] error: " +
                              c.want_error +
                              "\n"
                              "[reporter] cycle #2 — 0 monitors, discovery=false\n"
                              "[reporter] evidence sent OK\n"),
              std::string::npos)
        << out.Text();
    // The error is still there after cycle 2 has succeeded: a good cycle does not clear the
    // register, draining does.
    EXPECT_EQ(run.reg->Drain(), c.want_error);
    ASSERT_GE(run.reports.size(), 2u);
    EXPECT_FALSE(run.reports[0].sent);
    EXPECT_EQ(run.reports[0].error, c.want_error);
    // The three built-in results were collected even though sending them failed; results counts
    // what was gathered, not what was delivered.
    EXPECT_EQ(run.reports[0].results, 3u);
    EXPECT_TRUE(run.reports[1].sent);
    EXPECT_EQ(run.reports[1].error, "");
  }
}

// The loop is called directly inside safe::Run, so LoopRun serves just as a holder of arguments
// and its thread never starts. The loop's own error sink is null, so the failure can reach the
// register through safe::Run's sink alone. An interval of 0 must raise it rather than spin or
// return quietly.
TEST(RunReporterWithPointer, NonPositiveIntervalFailsAsTheLoopStarts) {
  LoopRun run;
  safe::Run(
      "reporter-loop", [&](const base::Error& e) { run.reg->Set(&e); },
      [&] {
        RunReporterWithPointer("http://127.0.0.1:1", run.identity, 0, run.monitors, run.mu, nullptr,
                               nullptr, run.stop);
      });
  EXPECT_TRUE(run.reg->Drain().starts_with(
      "goroutine panic in reporter-loop: non-positive interval for NewTicker\n"));
}

}  // namespace
}  // namespace tolvanic::reporter
