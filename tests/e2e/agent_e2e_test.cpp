#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "e2e/installation.h"
#include "support/hung_mount.h"
#include "support/notify_socket.h"
#include "support/proc_field.h"
#include "support/temp_dir.h"

namespace tolvanic::testing {
namespace {

using std::chrono::seconds;

TEST(Agent, FirstStartRegistersAndASecondStartDoesNot) {
  Installation agent;
  {
    Process first(agent.Options());
    ASSERT_TRUE(first.WaitForLine(kRunning, seconds(30))) << first.out() << first.err();
    EXPECT_NE(first.out().find("[tolvanic-client] registered: server_id=srv-1, monitors=0\n"),
              std::string::npos)
        << first.out();
    terminate(first);
  }
  EXPECT_EQ(ReadFile(agent.StatePath()).find(R"("server_id": "srv-1")") != std::string::npos, true);
  EXPECT_EQ(FileMode(agent.StatePath()), 0600);
  EXPECT_EQ(ReadFile(agent.CachePath()),
            R"({"role":"web","monitors":{},"maintenance_active":false})");

  Process second(agent.Options());
  ASSERT_TRUE(second.WaitForLine(kRunning, seconds(30))) << second.out() << second.err();
  EXPECT_NE(second.out().find("[tolvanic-client] already registered: server_id=srv-1\n"),
            std::string::npos);
  terminate(second);
  EXPECT_EQ(agent.platform.Requests(kRegisterPath).size(), 1u);
}

TEST(Agent, WithoutNetworkOrCacheTheLoopsRunAndReportTheStartupFailure) {
  Installation agent;
  agent.WriteState("srv-9");
  // Every attempt of the start-up fetch has its connection cut.
  std::vector<Answer> cut(4, {200, R"({"role":"web"})", Answer::Kind::kCutMidBody});
  agent.platform.Script(kTasksPath, cut);
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
  EXPECT_NE(
      run.out().find("[tolvanic-client] WARNING: no tasks available (no network, no cache)\n"),
      std::string::npos)
      << run.out();
  ASSERT_TRUE(agent.platform.WaitForRequests(kHeartbeatPath, 1));
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1));
  terminate(run);
  base::Json beat = body(agent.platform.Requests(kHeartbeatPath)[0]);
  EXPECT_EQ(beat["server_id"], "srv-9");
  EXPECT_TRUE(beat["last_error"].get<std::string>().starts_with("startup tasks fetch failed: "))
      << beat.dump() << run.out();
}

TEST(Agent, ACachedMonitorWithoutANameRunsUnderItsKey) {
  Installation agent;
  agent.WriteState("srv-1");
  agent.WriteCache(R"({"role":"web","monitors":{"web-check":{"type":"service","name":""}},)"
                   R"("maintenance_active":true})");
  agent.platform.SetDefault(kTasksPath, {404, "unknown server"});
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
  EXPECT_NE(run.out().find("[tolvanic-client] loaded initial tasks from cache: 1 monitors\n"),
            std::string::npos);
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1));
  terminate(run);
  const base::Json report = body(agent.platform.Requests(kEvidencePath)[0]);
  bool found = false;
  for (const auto& result : report["monitors"]) found |= result["monitor"] == "service:web-check";
  EXPECT_TRUE(found) << report.dump();
  base::Json beat = body(agent.platform.Requests(kHeartbeatPath).at(0));
  EXPECT_EQ(beat["last_error"],
            "startup tasks fetch failed; using cache: tasks fetch failed: 404 unknown server");
}

TEST(Agent, MaintenanceFromThePlatformSkipsCycles) {
  Installation agent;
  agent.platform.SetDefault(kTasksPath, {200, R"({"monitors":{},"maintenance_active":true})"});
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine("[reporter] cycle #2 — skipped (maintenance active)", seconds(30)))
      << run.out() << run.err();
  terminate(run);
  EXPECT_NE(run.out().find("[reporter] cycle #1 — skipped (maintenance active)\n"),
            std::string::npos);
  EXPECT_TRUE(agent.platform.Requests(kEvidencePath).empty());
}

TEST(Agent, TheInventoryTravelsWithCyclesOneAndFive) {
  Installation agent;
  Process run(agent.Options());
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 5)) << run.out() << run.err();
  terminate(run);
  auto reports = agent.platform.Requests(kEvidencePath);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(body(reports[i]).contains("discovery"), i == 0 || i == 4);
  }
}

TEST(Agent, SigtermDuringARequestEndsTheProcessAtOnce) {
  Installation agent;
  agent.platform.SetDefault(kEvidencePath, {200, "", Answer::Kind::kNeverAnswer});
  Process run(agent.Options());
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1)) << run.out() << run.err();
  terminate(run);
}

TEST(Agent, AStdoutWithNoReaderCostsLinesNotTheProcess) {
  Installation agent;
  // The service check's systemctl notes which signals it was started with ignored.
  const std::string sigign = agent.Path("systemctl-sigign");
  agent.stubs.Add("systemctl", "grep '^SigIgn:' /proc/$$/status >>" + sigign + "\nexit 3\n");
  agent.platform.SetDefault(kTasksPath,
                            {200, R"({"monitors":{"web":{"type":"service","name":"nginx"}}})"});
  // Standard output is a pipe whose only reader ends at once: every line meets EPIPE.
  Process run(agent.Options({"bash", "-c", "exec \"$@\" > >(exit 0)", "bash"}));
  ASSERT_TRUE(agent.platform.WaitForRequests(kHeartbeatPath, 3)) << run.err();
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 2)) << run.err();
  run.Signal(SIGTERM);
  RunResult result = run.Wait(seconds(10));
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 0) << result.err;

  const std::string lines = ReadFile(sigign);
  ASSERT_FALSE(lines.empty());
  for (std::string_view line : base::Split(base::TrimSpace(lines), '\n')) {
    const uint64_t ignored = std::stoull(std::string(base::TrimSpace(line.substr(7))), nullptr, 16);
    EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << line;
  }
}

// Ready as soon as the identity is settled: the initial task fetch (here two 500s and their
// back-off, 3 s at least) comes after. Then a status line after each cycle and heartbeat, and
// nothing the checks' commands inherit.
TEST(Agent, TellsTheServiceManagerItIsReadyBeforeTheFirstTaskFetchThenItsStatus) {
  const std::string abstract = "@tolvanic-e2e-notify-" + std::to_string(::getpid());
  TempDir sockets;
  for (const std::string& name : {sockets.Path("notify"), abstract}) {
    SCOPED_TRACE(name);
    Installation agent;
    agent.WriteState("srv-1");
    // The service check's systemctl notes whether the socket's name reached it.
    const std::string seen = agent.Path("systemctl-env");
    agent.stubs.Add("systemctl", "echo \"${NOTIFY_SOCKET-unset}\" >>" + seen + "\nexit 3\n");
    agent.platform.Script(kTasksPath, {{500, ""}, {500, ""}});
    agent.platform.SetDefault(kTasksPath,
                              {200, R"({"monitors":{"web":{"type":"service","name":"nginx"}}})"});
    NotifySocket manager(name);
    RunOptions options = agent.Options();
    options.env.push_back("NOTIFY_SOCKET=" + name);
    Process run(options);
    EXPECT_EQ(manager.Receive(seconds(30)), "READY=1") << run.out() << run.err();
    EXPECT_EQ(run.out().find(kRunning), std::string::npos) << "before the first task fetch ends";
    ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out();
    // One built-in check of each kind and the service monitor: four results.
    std::string status;
    for (int i = 0; i < 20 && !status.starts_with("STATUS=cycle 1: 4 results sent 0 s ago · ");
         ++i) {
      status = manager.Receive(seconds(10));
      EXPECT_TRUE(status.starts_with("STATUS=")) << status;
    }
    EXPECT_TRUE(status.ends_with(" · 0 kept · last error: none")) << status;
    terminate(run);
    const std::string env_seen = ReadFile(seen);
    EXPECT_NE(env_seen.find("unset"), std::string::npos) << env_seen;
    EXPECT_EQ(env_seen.find(name), std::string::npos) << "commands do not inherit it";
  }
}

// With a watchdog asked of it, the agent pings at half its timeout; one asked of another
// process (WATCHDOG_PID) is not its own.
TEST(Agent, PingsTheWatchdogAskedOfIt) {
  struct Case {
    std::string_view name;
    bool own;
  };
  for (const Case c : {Case{"its own", true}, Case{"another process's", false}}) {
    SCOPED_TRACE(c.name);
    Installation agent;
    agent.WriteState("srv-1");
    NotifySocket manager(agent.Path("notify"));
    RunOptions options = agent.Options();
    options.env.push_back("NOTIFY_SOCKET=" + manager.name());
    options.env.push_back("WATCHDOG_USEC=400000");
    if (!c.own) options.env.push_back("WATCHDOG_PID=1");
    Process run(options);
    ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
    ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 2));
    terminate(run);
    int pings = 0;
    for (std::string datagram = manager.Receive(); !datagram.empty();
         datagram = manager.Receive(std::chrono::milliseconds(100))) {
      if (datagram == "WATCHDOG=1") ++pings;
    }
    if (c.own) {
      EXPECT_GE(pings, 3) << "every 0.2 s for over a second";
    } else {
      EXPECT_EQ(pings, 0);
    }
  }
}

// A hangup fetches the tasks; when the configuration file changed since the start, it says
// that a restart applies it.
TEST(Agent, AHangupSaysWhenTheConfigurationChangedOnDisk) {
  Installation agent;
  agent.WriteState("srv-1");
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
  const std::string changed =
      "[tolvanic-client] configuration changed on disk; restart to apply it";
  run.Signal(SIGHUP);
  ASSERT_TRUE(agent.platform.WaitForRequests(kTasksPath, 2));
  EXPECT_EQ(run.out().find(changed), std::string::npos) << run.out();
  {
    std::ofstream config(agent.Path("etc/config.json"), std::ios::app);
    config << "\n";
  }
  run.Signal(SIGHUP);
  ASSERT_TRUE(agent.platform.WaitForRequests(kTasksPath, 3));
  EXPECT_TRUE(run.WaitForLine(changed, seconds(10))) << run.out();
  terminate(run);
}

TEST(Agent, ANotifySocketItCannotReachCostsAWarningOnly) {
  Installation agent;
  RunOptions options = agent.Options();
  options.env.push_back("NOTIFY_SOCKET=" + agent.Path("nobody-listens"));
  Process run(options);
  ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 1)) << run.err();
  terminate(run);
  EXPECT_NE(run.err().find("WARNING: readiness notification failed: notify " +
                           agent.Path("nobody-listens") + ": no such file or directory\n"),
            std::string::npos)
      << run.err();
}

// A log monitor on a file system that stops answering: its check waits for the read once, then
// fails at once while the read stays stuck; evidence and heartbeats keep coming, and the one
// stuck read is the only thread the mount holds, however many cycles pass.
TEST(Agent, AHungMountCostsOneCheckNotTheCyclesNorAThreadPerCycle) {
  HungMount mount;
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  const std::string log = mount.Path("hang-read.log");
  Installation agent;
  agent.WriteState("srv-1");
  agent.platform.SetDefault(kTasksPath, {200, R"({"monitors":{"app":{"type":"log","path":")" + log +
                                                  R"(","pattern":"ERROR"}}})"});
  Process run(agent.Options());
  // The agent cannot end while its read is stuck in the kernel: the mount goes first.
  struct AbortFirst {
    HungMount& mount;
    ~AbortFirst() { mount.Abort(); }
  } abort_first{mount};
  auto threads = [&] {
    return ProcField("/proc/" + std::to_string(run.pid()) + "/status", "Threads");
  };

  // The first cycle waits out the log check's 5 s bound, while heartbeats go on every second.
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 2, seconds(40))) << run.out();
  EXPECT_GE(agent.platform.Requests(kHeartbeatPath).size(), 5u);
  // Idle check threads are kept for the next cycle, as many as the busiest moment needed; the
  // inventory of cycle 5, which runs beside the checks, is among those moments.
  // A stuck read per cycle would add twelve threads over the next twelve cycles; a worker that
  // goes back to idle just after the next cycle asked for one (cycles are a second apart here,
  // and a sanitizer slows every step) may add a few, once.
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 6, seconds(20))) << run.out();
  const int64_t threads_early = threads();
  ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 18, seconds(40))) << run.out();
  EXPECT_LE(threads(), threads_early + 4) << "threads pile up cycle over cycle";

  mount.Abort();
  terminate(run);
  const auto reports = agent.platform.Requests(kEvidencePath);
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const base::Json report = body(reports[i]);
    bool found = false;
    for (const auto& result : report["monitors"]) {
      if (result["monitor"] != "log:" + log) continue;
      found = true;
      EXPECT_EQ(result["status"], "error");
      // The last report may have been collected after the mount went away.
      if (i + 1 < reports.size()) {
        EXPECT_EQ(result["error"], "read " + log + ": timed out");
      }
    }
    EXPECT_TRUE(found) << reports[i].body;
  }
}

// Replies that make the agent take memory for a moment, each followed by normal task polls:
// the agent's resident memory settles back within 1 MiB of where it was before the reply.
// With malloc's own thresholds, the large task set left up to 1.7 MiB at the top of the
// poll thread's arena in two runs of three.
TEST(Agent, MemoryTakenForOneLargeReplyIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory back on purpose";
#endif
  const std::string normal = R"({"monitors":{"web":{"type":"port","port":1}}})";
  // Just under the cap, installed: skipped cycles, so no check runs for its monitors.
  std::string large = R"({"maintenance_active":true,"monitors":{)";
  for (int i = 0; i < 40000; ++i) {
    large += (i ? ",\"m" : "\"m") + std::to_string(i) +
             R"(":{"type":"port","port":1,"name":"a monitor with a longer name"})";
  }
  large += "}}";
  ASSERT_LT(large.size(), size_t{4} << 20);
  struct Case {
    std::string_view name;
    std::vector<Answer> script;
  };
  const Case cases[] = {
      {"a reply past the cap", {{200, "", Answer::Kind::kHuge, 100u << 20}}},
      {"four 500s whose bodies pass the cap",
       std::vector<Answer>(4, {500, "", Answer::Kind::kHuge, 100u << 20})},
      {"a task set just under the cap", {{200, large}}},
  };

  Installation agent;
  agent.WriteState("srv-1");
  agent.platform.SetDefault(kTasksPath, {200, normal});
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
  const std::string status = "/proc/" + std::to_string(run.pid()) + "/status";
  // SIGHUP asks for a task poll at once; each waits for every request of its script.
  size_t polls = agent.platform.Requests(kTasksPath).size();
  auto poll = [&](size_t requests) {
    run.Signal(SIGHUP);
    polls += requests;
    bool arrived = agent.platform.WaitForRequests(kTasksPath, polls, seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return arrived;
  };
  auto settledRSS = [&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(poll(1));
    EXPECT_TRUE(agent.platform.WaitForRequests(kEvidencePath,
                                               agent.platform.Requests(kEvidencePath).size() + 2));
    int64_t least = ProcField(status, "VmRSS");
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      least = std::min(least, ProcField(status, "VmRSS"));
    }
    return least;
  };
  const int64_t before = settledRSS();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.platform.Script(kTasksPath, c.script);
    ASSERT_TRUE(poll(c.script.size())) << run.out();
    EXPECT_LE(settledRSS() - before, 1024) << "KiB kept";
  }
  terminate(run);
}

}  // namespace
}  // namespace tolvanic::testing
