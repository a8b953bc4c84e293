/*
 * Checks three parts of a soak run separately: the plan of fault steps made from a seed, the probe
 * that reads a process's figures from the system, and the verdict that compares an outcome with
 * its limits. The plan is held against the platform's own fault parser and list of kinds, the
 * probe runs on real processes and sockets, and the verdict gets outcomes filled in by hand, so no
 * agent is started.
 */
#include "soak/soak.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/file.h"
#include "devplatform/chaos.h"
#include "devplatform/faults.h"
#include "support/run_binary.h"
#include "support/status.h"

namespace tolvanic::soak {
namespace {

using base::Json;

TEST(PlanTest, ASeedGivesOneRotationThatCoversEveryFaultThePlatformAccepts) {
  constexpr int64_t kSixHours = 6 * 3600;
  const auto plan = Plan(42, kSixHours);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(Plan(42, kSixHours).size(), plan.size());
  // Index 7 exists because steps last at most 30 s, as checked below: 21600 s need at least 720 of
  // them.
  EXPECT_EQ(Plan(42, kSixHours)[7].Label, plan[7].Label) << "the same seed, the same plan";
  // Two steps are joined because a single one, such as a step without faults, could be the same
  // for both seeds.
  EXPECT_NE(Plan(43, 600)[0].Faults.dump() + Plan(43, 600)[1].Faults.dump(),
            Plan(42, 600)[0].Faults.dump() + Plan(42, 600)[1].Faults.dump());

  int64_t total = 0;
  size_t healthy = 0;
  std::set<std::string> kinds;
  for (const Step& step : plan) {
    total += step.Seconds;
    EXPECT_GE(step.Seconds, 1);
    EXPECT_LE(step.Seconds, 30);
    if (step.Faults.empty()) ++healthy;
    for (const Json& fault : step.Faults) {
      // The platform must take every fault the soak sets, lasting the whole step.
      auto parsed = devplatform::ParseFault(fault);
      ASSERT_OK(parsed);
      // A shorter fault would leave the end of the step healthy, and a longer one would reach into
      // the next step.
      EXPECT_EQ(parsed->Seconds, step.Seconds);
      kinds.insert(fault.value("kind", ""));
      if (fault["endpoint"] == "register") {
        EXPECT_NE(step.Label.find("heartbeat:401"), std::string::npos)
            << "refused heartbeats lead the agent to registration: " << step.Label;
      }
      if (fault["endpoint"] == "tasks") {
        EXPECT_TRUE(step.Hangup) << step.Label;
      }
    }
  }
  EXPECT_EQ(total, kSixHours);
  EXPECT_GT(healthy, 0u);
  // The loop above shows that the platform accepts what the plan sets; this is the other
  // direction. A kind added to the platform's list fails here until the plan uses it.
  for (std::string_view kind : devplatform::kFaultKinds) {
    EXPECT_TRUE(kinds.contains(std::string(kind))) << kind;
  }
}

TEST(ProbeTest, ParsesStatusAndStatFields) {
  Sample sample;
  ASSERT_OK(
      ParseStatus("Name:\tagent\nVmHWM:\t   15020 kB\nVmRSS:\t   14732 kB\n"
                  "Threads:\t5\n",
                  sample));
  EXPECT_EQ(sample.RssKb, 14732);
  EXPECT_EQ(sample.HwmKb, 15020);
  EXPECT_EQ(sample.Threads, 5);
  // A kernel thread has no memory lines.
  auto missing = ParseStatus("Name:\tkthreadd\nThreads:\t1\n", sample);
  // The sample still holds 14732 kB from the first parse, so the caller can tell the missing line
  // only by the error.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no VmRSS in the status");

  // The parent is the second field after the last parenthesis. A line that ends before it gives no
  // value instead of 0, because 0 is a parent id the kernel really reports, for example for
  // process 1.
  struct Case {
    std::string_view stat;
    std::optional<pid_t> parent;
  } cases[] = {
      {"1234 (sleep) S 77 1234 1234 0 -1", 77},
      {"1234 (a) b) (c) R 9 1 1", 9},  // a name with parentheses and spaces
      {"1234 (sleep) S", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(ParseParent(c.stat), c.parent);
  }
}

TEST(ProbeTest, SamplesALiveProcessAndItsDescendants) {
  testing::RunOptions options;
  options.program = "/bin/sh";
  // The final wait keeps the shell alive as the parent of both sleeps; without it the shell would
  // exit after the echo.
  options.args = {"-c", "sleep 30 & sleep 30 & echo started; wait"};
  testing::Process shell(options);
  ASSERT_TRUE(shell.WaitForLine("started", std::chrono::seconds(10)));
  base::Result<Sample> sample = base::Fail("not sampled");
  // Both sleeps are forked by the time the line is out, but may not be visible yet.
  for (int i = 0; i < 100; ++i) {
    sample = SampleProcess(shell.pid());
    if (sample && sample->Children == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_OK(sample);
  EXPECT_EQ(sample->Children, 2);
  EXPECT_GT(sample->RssKb, 0);
  EXPECT_EQ(sample->Threads, 1);
  EXPECT_GE(sample->Fds, 3);
  const auto children = ChildrenOf(::getpid());
  EXPECT_NE(std::ranges::find(children, shell.pid()), children.end());
  const auto fds = Descriptors(shell.pid());
  EXPECT_TRUE(std::ranges::any_of(fds, [](const std::string& fd) {
    return fd.starts_with("0 -> /dev/null");
  })) << ::testing::PrintToString(fds);

  shell.Signal(SIGKILL);
  // Wait has to come before the last check: a killed process keeps its entry in /proc as a zombie
  // until its parent reaps it.
  shell.Wait();
  EXPECT_FALSE(SampleProcess(shell.pid()).has_value()) << "a process that is gone";
}

TEST(ProbeTest, CountsEstablishedConnectionsApartFromOtherDescriptors) {
  auto before = SampleProcess(::getpid());
  ASSERT_OK(before);
  // A loopback connection with both ends here, and the listener.
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one at bind. getsockname then writes it into
  // addr, which connect and the search for the port below rely on.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  base::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(server.get(), 0);

  auto after = SampleProcess(::getpid());
  ASSERT_OK(after);
  // Both ends belong to this process, so one connection counts twice. Three descriptors were
  // opened, but Fds rises by one because established connections are left out of it. Differences
  // are used since the test program has descriptors of its own.
  EXPECT_EQ(after->Connections, before->Connections + 2);
  EXPECT_EQ(after->Fds, before->Fds + 1) << "the listener";
  const auto fds = Descriptors(::getpid());
  const std::string port = ":" + std::to_string(ntohs(addr.sin_port));
  EXPECT_TRUE(std::ranges::any_of(fds, [&](const std::string& fd) {
    return fd.find(port + " LISTEN") == std::string::npos &&
           fd.find(port + " ESTABLISHED") != std::string::npos;
  })) << ::testing::PrintToString(fds);
}

TEST(VerdictTest, NamesEveryCriterionThatFailed) {
  Outcome good;
  good.Baseline.Threads = 4;
  good.Baseline.Fds = 8;
  good.Reference.RssKb = 14000;
  good.Reference.At = 130;
  // Copied after the thread and descriptor counts are set, so the end equals the start in both.
  good.End = good.Baseline;
  good.End.RssKb = 15000;  // within 1024 kB
  good.RecoverySeconds = 3;
  good.StopStatus = 0;
  good.StopMs = 40;

  // Each case changes a fresh copy of the passing outcome, and the reasons must match in text and
  // order. Memory is measured against the reference, not the baseline: 15000 - 14000 = 1000 kB
  // passes, 15025 - 14000 = 1025 kB is just over 1024. Threads may rise by 2, so 4 to 6 passes and
  // 7 fails.
  struct Case {
    std::string_view name;
    std::function<void(Outcome&)> change;
    std::vector<std::string> reasons;
  } cases[] = {
      {"pass", [](Outcome&) {}, {}},
      {"less memory at the end", [](Outcome& o) { o.End.RssKb = 9000; }, {}},
      {"rss growth",
       [](Outcome& o) { o.End.RssKb = 15025; },
       {"RSS grew from 14000 kB at 130 s to 15025 kB at the end (more than 1024 kB)"}},
      {"threads within the slack", [](Outcome& o) { o.End.Threads = 6; }, {}},
      {"threads and descriptors",
       [](Outcome& o) {
         o.End.Threads = 7;
         o.End.Fds = 11;
       },
       {"threads at rest: 7 at the end, 4 at the start (more than 2 above)",
        "descriptors at rest: 11 at the end, 8 at the start"}},
      {"no recovery",
       [](Outcome& o) { o.RecoverySeconds = -1; },
       {"heartbeats and evidence not accepted within 30 s of the platform turning healthy"}},
      {"late recovery",
       [](Outcome& o) { o.RecoverySeconds = 31; },
       {"heartbeats and evidence not accepted within 30 s of the platform turning healthy"}},
      {"stop not ended",
       [](Outcome& o) { o.StopStatus.reset(); },
       {"SIGTERM did not end the agent within 2000 ms"}},
      {"stop status",
       [](Outcome& o) { o.StopStatus = 1; },
       {"the agent exited with status 1 after SIGTERM"}},
      {"slow stop", [](Outcome& o) { o.StopMs = 2500; }, {"SIGTERM took 2500 ms (limit 2000 ms)"}},
      {"children", [](Outcome& o) { o.ChildrenLeft = 2; }, {"2 child processes left behind"}},
      {"crash hides the rest",
       [](Outcome& o) {
         // The child left over would be a reason by itself, but a crash is reported alone.
         o.Crash = "signal SIGSEGV at 300 s";
         o.ChildrenLeft = 1;
       },
       {"the run ended early: signal SIGSEGV at 300 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = good;
    c.change(outcome);
    EXPECT_EQ(Verdict(outcome), c.reasons);
  }
}

}  // namespace
}  // namespace tolvanic::soak
