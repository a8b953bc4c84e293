/*
 * Checks how the agent reports its health: when watchdog pings stop and resume, how often they are
 * due, which priority a line gets, and what the status line says. LoopProgress records the
 * finished rounds of each loop, and Watchdog decides from that same record whether to ping.
 * StatusBoard gathers the outcomes of cycles, heartbeats and errors and turns them into one line.
 * Time points are passed in by the tests, so long stalls are played through without sleeping.
 */
#include "agent/supervision.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/line_priority.h"
#include "agent/service_status.h"
#include "agent/watchdog.h"

namespace tolvanic::agent {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The agent's defaults: heartbeat 30 s, report 60 s, task poll 300 s.
config::Config defaults() {
  // The task poll interval is not set here; WatchedLoops takes it as a separate argument.
  config::Config config;
  config.HeartbeatInterval = 30;
  config.ReportInterval = 60;
  return config;
}

// Each loop in turn stops completing rounds for a long while, the others keep theirs. The
// watchdog is asked every ping period, as the agent asks it.
TEST(Watchdog, EachStalledLoopStopsThePingsWithinOneIntervalAndTheyResumeWithIt) {
  // Indexed like the loops from WatchedLoops, so the order must match kHeartbeatLoop,
  // kReporterLoop and kPollLoop.
  const std::vector<Clock::duration> periods = {seconds(30), seconds(60), seconds(300)};
  const Clock::duration ping = seconds(15);
  const Clock::time_point t0{};
  // Both 20 and 80 minutes are multiples of all three periods. The round due at stall_from is the
  // first one missed, and the one due at resume_at is completed at that very second. The hour
  // between has to exceed each loop's allowed gap, or the pings would never stop.
  const Clock::time_point stall_from = t0 + minutes(20);
  const Clock::time_point resume_at = t0 + minutes(80);
  for (size_t stalled : {kHeartbeatLoop, kReporterLoop, kPollLoop}) {
    const auto loops = WatchedLoops(defaults(), seconds(300));
    SCOPED_TRACE(loops[stalled].name);
    LoopProgress progress(loops, t0);
    Watchdog watchdog(progress);
    Clock::time_point last_round{};  // of the stalled loop
    std::optional<Clock::time_point> stopped;
    std::optional<Clock::time_point> resumed;
    std::string stop_line;
    for (Clock::time_point now = t0; now < t0 + minutes(100); now += seconds(1)) {
      // Rounds are recorded before the watchdog is asked about the same second. In the other order
      // the first ping after the stall would come at resume_at + 15 s, which the checks below
      // refuse.
      for (size_t i = 0; i < loops.size(); ++i) {
        const bool stuck = i == stalled && now >= stall_from && now < resume_at;
        if (!stuck && (now - t0) % periods[i] == Clock::duration::zero()) {
          progress.Done(i, now);
          if (i == stalled) last_round = now;
        }
      }
      if ((now - t0) % ping != Clock::duration::zero()) continue;
      const Watchdog::Step step = watchdog.Decide(now);
      // The steps pass through three phases: pings before the stall is noticed, silence until the
      // loop is back, then pings again. A line is expected only at the two changes, and each
      // branch ends with continue so that a step is judged by one phase.
      if (!stopped) {
        if (step.ping) {
          EXPECT_TRUE(step.line.empty()) << step.line;
          continue;
        }
        stopped = now;
        stop_line = step.line;
        // Due one allowed gap after the stalled loop's last round, and not a ping later.
        EXPECT_GT(now - last_round, loops[stalled].allowed);
        EXPECT_LE(now - last_round, loops[stalled].allowed + ping);
        continue;
      }
      if (!resumed) {
        if (!step.ping) {
          EXPECT_TRUE(step.line.empty()) << "the stall is told once: " << step.line;
          EXPECT_LT(now, resume_at + ping);
          continue;
        }
        resumed = now;
        EXPECT_GE(now, resume_at);
        EXPECT_LT(now, resume_at + ping) << "pings resume at the next step";
        EXPECT_EQ(step.line,
                  "[tolvanic-client] watchdog: every loop makes progress again; pings resume\n");
        continue;
      }
      EXPECT_TRUE(step.ping) << "no other loop stalls";
    }
    // If the pings had never stopped or resumed, the checks inside the loop would not have run, so
    // that is ruled out here.
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(resumed);
    // Only the beginning is compared, because the number of seconds depends on the loop's allowed
    // gap.
    EXPECT_TRUE(
        stop_line.starts_with("ERROR: watchdog: " + loops[stalled].name + " made no progress for "))
        << stop_line;
  }
}

TEST(Watchdog, NamesTheLoopFurthestPastItsGap) {
  // Neither loop completes a round in this test, so both gaps count from the start time given
  // here.
  LoopProgress progress({{"a", seconds(10)}, {"b", seconds(100)}}, Clock::time_point{});
  const Clock::time_point now = Clock::time_point{} + seconds(150);
  const auto stall = progress.Stalled(now);
  ASSERT_TRUE(stall);
  EXPECT_EQ(stall->index, 0u);  // 140 s over, b only 50 s
  Watchdog watchdog(progress);
  // The line gives the whole gap of 150 s, not the 140 s by which it exceeds the allowed 10 s.
  EXPECT_EQ(watchdog.Decide(now).line,
            "ERROR: watchdog: a made no progress for 150 s (allowed 10 s); watchdog pings stop "
            "and the service manager will restart the agent\n");
}

// The timeout and the pid arrive as text, with null for a value that is not set. A timeout of
// 30000000 microseconds is 30 s, so the period is 15 s. No period means that no pings are wanted.
TEST(Watchdog, PingsAtHalfTheTimeoutAskedOfThisProcess) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    const char* usec;
    const char* pid;
    std::optional<Clock::duration> period;
  };
  // Half of one microsecond would round to zero and make the caller loop without pause, so the
  // period has a floor of 1 ms. The largest 64-bit value is cut to 366 days. A pid that is
  // unreadable or belongs to another process turns the pings off.
  const Case cases[] = {
      {"no pid given", "30000000", nullptr, seconds(15)},
      {"this process", "30000000", self.c_str(), seconds(15)},
      {"another process", "30000000", "1", std::nullopt},
      {"pid not a number", "30000000", "x", std::nullopt},
      {"unset", nullptr, nullptr, std::nullopt},
      {"zero", "0", nullptr, std::nullopt},
      {"not a number", "30s", nullptr, std::nullopt},
      {"negative", "-5", nullptr, std::nullopt},
      {"empty", "", nullptr, std::nullopt},
      {"a microsecond does not spin", "1", nullptr, std::chrono::milliseconds(1)},
      {"centuries do not overflow", "18446744073709551615", nullptr, minutes(366 * 24 * 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watchdogPeriod(c.usec, c.pid, ::getpid()), c.period);
  }
}

TEST(LinePriority, ErrorsAndWarningsAreTheLinesAnOperatorMustSee) {
  using base::Priority;
  struct Case {
    std::string_view line;
    Priority priority;
  };
  // The priority is judged from the text alone, and similar lines can differ. When the platform no
  // longer knows the server, "registering again failed" is an error but "registered again as" a
  // warning. Evidence kept for later is normal, while kept evidence that was dropped is a warning.
  // A line without a known mark, even an empty one, is information.
  const Case cases[] = {
      {"ERROR: registration failed: connection refused", Priority::kError},
      {"ERROR: watchdog: reporter-loop made no progress for 700 s", Priority::kError},
      {"heartbeat error: heartbeat failed: 503 Service Unavailable", Priority::kError},
      {"[reporter] error: evidence failed: 500 x", Priority::kError},
      {"failed to write config: open /x: permission denied", Priority::kError},
      {"flag provided but not defined: -verbose", Priority::kError},
      {"[tolvanic-client] the platform no longer knows server_id=a: registering again failed: x",
       Priority::kError},
      {"WARNING: failed to load state: x (will re-register)", Priority::kWarning},
      {"[tolvanic-client] WARNING: no tasks available (no network, no cache)", Priority::kWarning},
      {"[reporter] kept evidence dropped: 2 (older than 24h)", Priority::kWarning},
      {"[reporter] evidence not kept: disk full", Priority::kWarning},
      {"[tolvanic-client] the platform no longer knows server_id=a: registered again as "
       "server_id=b, monitors=0",
       Priority::kWarning},
      {"[tolvanic-client] configuration changed on disk; restart to apply it", Priority::kWarning},
      {"[tolvanic-client] running (heartbeat: 30s, report: 60s)", Priority::kInfo},
      {"[reporter] evidence sent OK", Priority::kInfo},
      {"[reporter] evidence kept for later: 1 waiting (10 bytes)", Priority::kInfo},
      {"[reporter] cycle #3 — 2 monitors, discovery=false", Priority::kInfo},
      {"", Priority::kInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(linePriority(c.line), c.priority);
  }
}

TEST(StatusBoard, SaysWhatTheLoopsDidAndHowLongAgo) {
  StatusBoard board;
  const Clock::time_point t0{};
  EXPECT_EQ(board.Line(t0), "no cycle yet · no heartbeat yet · 0 kept · last error: none");

  // An empty result stands for a heartbeat that succeeded; base::Fail further down gives one that
  // failed.
  board.Heartbeat({}, t0 + seconds(40));
  // Ages are counted from the time given with each event to the time given to Line: 42 - 39 is 3 s
  // for the cycle and 42 - 40 is 2 s for the heartbeat.
  board.Cycle({.cycle = 42, .results = 12, .sent = true}, t0 + seconds(39));
  EXPECT_EQ(board.Line(t0 + seconds(42)),
            "cycle 42: 12 results sent 3 s ago · heartbeat 2 s ago · 0 kept · last error: none");

  board.Error("evidence failed: 503 Service Unavailable\nmore", t0 + seconds(100));
  board.Cycle({.cycle = 43, .results = 12, .kept = 2, .error = "evidence failed: 503"},
              t0 + seconds(100));
  // A failed heartbeat also becomes the last error. It came at 101 s, after the errors of 100 s,
  // so its text is shown with an age of 0 s.
  board.Heartbeat(base::Fail("heartbeat failed: 503 Service Unavailable"), t0 + seconds(101));
  EXPECT_EQ(board.Line(t0 + seconds(101)),
            "cycle 43: 12 results not sent 1 s ago · heartbeat failed 0 s ago · 2 kept · last "
            "error 0 s ago: heartbeat failed: 503 Service Unavailable");

  // A cycle that was not sent but has no error counts as "kept"; with an error, as in cycle 43, it
  // reads "not sent".
  board.Cycle({.cycle = 44, .results = 12, .kept = 3}, t0 + seconds(160));
  EXPECT_TRUE(board.Line(t0 + seconds(160)).starts_with("cycle 44: 12 results kept 0 s ago"));
  board.Cycle({.cycle = 45, .skipped = true, .kept = 3}, t0 + seconds(220));
  EXPECT_TRUE(board.Line(t0 + seconds(220)).starts_with("cycle 45: skipped (maintenance) 0 s ago"));
}

TEST(StatusBoard, AnErrorShowsItsFirstLineCutAtACharacter) {
  StatusBoard board;
  // A panic's message carries its stack on further lines; a long one is cut, never inside
  // a character.
  board.Error("goroutine panic in reporter: x\nframe 1\nframe 2", Clock::time_point{});
  // The text must end with the message's first line, so none of the frames may follow it.
  EXPECT_TRUE(board.Line(Clock::time_point{})
                  .ends_with("last error 0 s ago: goroutine panic in "
                             "reporter: x"));
  // The "é" takes two bytes in UTF-8 and starts on the last byte the limit allows. Cutting at
  // exactly kErrorShown bytes would split it, so the whole character goes and the ellipsis follows
  // the last x.
  const std::string long_text = std::string(StatusBoard::kErrorShown - 1, 'x') + "é and more";
  board.Error(long_text, Clock::time_point{});
  EXPECT_TRUE(board.Line(Clock::time_point{})
                  .ends_with(std::string(StatusBoard::kErrorShown - 1, 'x') + "…"));
}

}  // namespace
}  // namespace tolvanic::agent
