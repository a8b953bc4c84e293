// What a fleet of agents did to the platform, kept apart from the server store so that forgetting
// every server leaves the record whole: requests per second by endpoint and answer, and per host
// name its registrations, last heartbeat and the evidence cycles received (with duplicates).
// Also the platform's two rate limits. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tolvanic::devplatform {

// The endpoints an agent calls, as the record counts them.
enum class Kind { kRegister, kTasks, kHeartbeat, kEvidence };
inline constexpr size_t kKinds = 4;
// How the platform answered: taken, 429 over a rate, 401 refused, or a fault or outage.
enum class Answer { kTaken, kLimited, kRefused, kFailed };
inline constexpr size_t kAnswers = 4;

// Per-second counts are kept for this long; older seconds are dropped first.
inline constexpr int64_t kMaxRecordSeconds = 6 * 3600;
// Host names recorded at most (later ones are not recorded), and each cut to this length.
inline constexpr size_t kMaxFleetHosts = 20000;
inline constexpr size_t kMaxHostBytes = 64;
// The highest cycle number recorded; a higher one is not. Missing cycles are listed per host up
// to kMaxListedMissing, and counted in full.
inline constexpr int64_t kMaxCycle = 1000000;
inline constexpr size_t kMaxListedMissing = 200;

// The marker a fleet's evidence carries: a custom check whose output is "fleet-cycle N", N the
// agent's own count of its cycles, kept on its disk across restarts.
inline constexpr std::string_view kCycleMarker = "fleet-cycle ";

// Returns the cycle number of an evidence body: the N of the first result value that holds
// kCycleMarker followed by digits, or nothing.
std::optional<int64_t> CycleOf(const base::Json& evidence);

class FleetRecord {
 public:
  // Counts one request of `kind` answered `answer` in second `now`.
  void Count(Kind kind, Answer answer, int64_t now);
  // Records that `host` registered (got a new server id).
  void Registered(std::string_view host, int64_t now);
  // Records a heartbeat taken from `host`.
  void Heartbeat(std::string_view host, int64_t now);
  // Records evidence taken from `host` with its own timestamp and, when it has one, its cycle.
  void Evidence(std::string_view host, int64_t timestamp, std::optional<int64_t> cycle,
                int64_t now);
  // Forgets everything recorded.
  void Clear();

  // Returns {"seconds": [[t, register x4, tasks x4, heartbeat x4, evidence x4], ...] in the
  // order of kinds and answers, "hosts": {name: {"registrations", "registered_at",
  // "heartbeat_at", "evidence_at", "evidence_timestamp", "evidence", "cycles" (distinct),
  // "max_cycle", "duplicates", "missing_count", "missing": [the first cycle numbers below
  // max_cycle never received]}}}.
  base::Json Json() const;

 private:
  struct Host {
    int64_t Registrations = 0;
    int64_t RegisteredAt = 0;
    int64_t HeartbeatAt = 0;
    int64_t EvidenceAt = 0;
    int64_t EvidenceTimestamp = 0;  // the newest received
    int64_t Evidence = 0;
    std::map<int64_t, int64_t> Cycles;  // cycle -> times received
  };
  using Counts = std::array<int64_t, kKinds * kAnswers>;
  Host* host(std::string_view name);

  mutable std::mutex mu_;
  std::deque<std::pair<int64_t, Counts>> seconds_;  // ascending
  std::map<std::string, Host, std::less<>> hosts_;
};

// A rate the platform takes: at most `rate` requests in each second, and the Retry-After to
// give the rest. 0 takes everything. Thread-safe.
//
// The wait it asks for is what holds a fleet to the rate: each refused client stays quiet for
// it, so the wait must cover about clients × (1 − rate / asked) / refusals-a-second. The limit
// finds it from its own answers, once a second from the second before: the wait grows by half
// while more than a twentieth of the rate was refused, and shrinks by a sixth while fewer
// requests came than the rate takes (never below 1 s), within kMaxWait. Each refusal is given a
// wait spread over half to one and a half times it, so clients refused together come back apart.
class RateLimit {
 public:
  void Set(int64_t rate);
  int64_t rate() const;
  // Returns 0 when the request in second `now` is taken, else the seconds to put in Retry-After.
  int64_t Admit(int64_t now);
  // The longest Retry-After given so far: how long a client may still be waiting.
  int64_t LongestWait() const;

  // What 500 agents at the fleet run's intervals (5 s and 10 s) need to be held to half their
  // rate is about 35 s (docs/FLEET.md); more agents, or longer intervals, need longer waits.
  static constexpr int64_t kMaxWait = 60;
  // Refusals spread their waits over this many steps.
  static constexpr int64_t kSpreadSteps = 16;

 private:
  // Moves to second `now`, adapting the wait to the last second seen.
  void advance(int64_t now);

  mutable std::mutex mu_;
  int64_t rate_ = 0;
  int64_t second_ = 0;
  int64_t taken_ = 0;    // in second_
  int64_t refused_ = 0;  // in second_
  double wait_ = 1;      // seconds
  int64_t spread_ = 0;   // the step of the next refusal's wait
  int64_t longest_ = 0;  // Retry-After given
};

}  // namespace tolvanic::devplatform
