// soak: `make soak`. One agent against the development platform under a seeded rotation of
// injected faults for a set time, its memory, threads, descriptors and children sampled; then
// the platform turns healthy, the agent must be heard again and stop cleanly. The parts here
// are pure (the plan, the /proc parsing, the verdict); run.cpp drives the real processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvanic::soak {

// One step of the rotation: the faults set for its whole length (an admin list, each with
// "seconds"); an empty list is a healthy step.
struct Step {
  int64_t Seconds = 0;
  base::Json Faults = base::Json::array();
  std::string Label;    // like "heartbeat:drip tasks:503 +HUP", or "healthy"
  bool Hangup = false;  // a SIGHUP at the step's start, so the agent fetches its tasks
};

// Returns the rotation for `total_seconds`, the same for the same seed: steps of 10-30 s, each
// endpoint faulty in about half of them with one fault drawn from every kind, 401 and 5xx
// answers, cuts and slow answers; about one step in five wholly healthy. A step with a
// register fault also refuses heartbeats with 401, and one with a tasks fault sends a hangup,
// so that the agent meets them.
std::vector<Step> Plan(uint64_t seed, int64_t total_seconds);

// Returns every fault the plan can draw for the endpoint, as admin JSON without a duration.
std::vector<base::Json> FaultChoices(std::string_view endpoint);

// What one look at the agent found.
struct Sample {
  int64_t At = 0;  // seconds since the agent started
  int64_t RssKb = 0, HwmKb = 0, Threads = 0, Children = 0;
  // Open descriptors but the established TCP connections, which a client keeping its
  // connection alive has or not at any moment; a connection the peer closed stays counted.
  int64_t Fds = 0;
  int64_t Connections = 0;  // established TCP connections
  std::string Step;
};

// Reads VmRSS, VmHWM and Threads from the text of /proc/PID/status into `sample`. Fails
// naming the first field missing.
[[nodiscard]] base::Status ParseStatus(std::string_view text, Sample& sample);

// Returns the parent pid from the text of /proc/PID/stat, or nothing.
std::optional<pid_t> ParseParent(std::string_view stat);

// Samples a live process: its status fields, open descriptors and established connections,
// and the count of its descendants. Fails when the process is gone.
[[nodiscard]] base::Result<Sample> SampleProcess(pid_t pid);

// Returns the process's open descriptors, like "5 -> /dev/null" or "7 -> tcp
// 127.0.0.1:40312 -> 127.0.0.1:8080 CLOSE_WAIT".
std::vector<std::string> Descriptors(pid_t pid);

// Returns the processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid);

// What the run measured, for the verdict.
struct Outcome {
  std::string Crash;             // how the agent ended early, or empty
  Sample Baseline;               // most threads, least descriptors of the healthy warm-up
  Sample Reference;              // the sample after the first minutes of faults
  Sample End;                    // the healthy end: last RSS, least threads and descriptors
  int64_t RecoverySeconds = -1;  // until heartbeats and evidence were accepted; -1: never
  int64_t RecoveryLimit = 30;
  std::optional<int> StopStatus;  // exit status after SIGTERM; nothing: killed or not ended
  int64_t StopMs = 0;
  int64_t StopLimitMs = 2000;
  int64_t ChildrenLeft = 0;
  int64_t RssSlackKb = 1024;
  // Kept check threads follow the busiest moment of recent cycles, which varies by a thread or
  // two from cycle to cycle; a leak adds one with every fault that causes it, dozens in a run.
  int64_t ThreadSlack = 2;
};

// Returns the reasons the run failed; none is a PASS.
std::vector<std::string> Verdict(const Outcome& outcome);

// Returns the sample table's header line, and one sample as a row under it.
std::string TableHeader();
std::string TableRow(const Sample& sample);

// How the soak runs.
struct Options {
  int64_t Minutes = 10;  // of faults
  uint64_t Seed = 1;
  std::string Agent;     // the agent binary
  std::string Platform;  // the development platform binary
  int64_t SampleSeconds = 10;
  int64_t ReferenceSeconds = 120;  // of faults, before the RSS reference sample
  bool Keep = false;               // keep the work directory (logs) after the run
};

// Runs the soak, printing the plan, the sample table and PASS or FAIL with the reasons.
// Returns 0 on PASS, 1 on FAIL and 2 when it could not be set up (the reason printed).
int Run(const Options& options);

}  // namespace tolvanic::soak
