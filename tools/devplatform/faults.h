// Injected faults: for the next K requests to a chosen endpoint, or for every request during
// the next S seconds, answer a given status or body, wait first, cut the connection, or send
// one of the broken replies of chaos.h. Set through the admin endpoint. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "devplatform/chaos.h"

namespace tolvanic::devplatform {

// The endpoints a fault can target.
inline constexpr std::string_view kFaultEndpoints[] = {"register", "tasks", "heartbeat",
                                                       "evidence"};

// What one faulty request does: wait DelayMs, then cut the connection, answer Status with
// Body, or serve the broken reply of Kind; with none of them it is then handled normally.
struct Fault {
  std::string Endpoint;
  int Status = 0;  // 0: 200 when Body is set, else the normal answer
  std::optional<std::string> Body;
  int64_t DelayMs = 0;
  bool Cut = false;
  std::string Kind;          // one of kFaultKinds, or empty
  int64_t Count = 1;         // requests still to be affected, when Seconds is 0
  int64_t Seconds = 0;       // when above 0: every request for this long after the fault is set
  std::string RetryAfter{};  // sent as the Retry-After header of the fault's answer

  // Returns whether the request is answered by the fault rather than by the endpoint.
  bool Answers() const {
    return Cut || Status != 0 || Body.has_value() || (!Kind.empty() && ReplacesAnswer(Kind));
  }
};

// Parses {"endpoint", "status", "body", "delay_ms", "cut", "kind", "count", "seconds",
// "retry_after"}: an endpoint of kFaultEndpoints, a status 100-599, a delay 0-60000 ms, a kind
// of kFaultKinds (alone: without status, body or cut; many_monitors for register and tasks
// only), a count of 1 or more (default 1) or else a stretch of 1-86400 seconds, and a
// Retry-After value (seconds or an HTTP date, 1-64 printable ASCII bytes) for an answered status.
[[nodiscard]] base::Result<Fault> ParseFault(const base::Json& doc);

class FaultTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets the fault of its endpoint, replacing the one set before; a stretch starts at now.
  void Set(Fault fault, Clock::time_point now = Clock::now());
  // Returns the fault for this request of the endpoint and counts it off, or nothing.
  std::optional<Fault> Take(std::string_view endpoint, Clock::time_point now = Clock::now());
  // Removes every fault.
  void Clear();
  // Returns the faults still pending, as JSON objects keyed by endpoint.
  base::Json List(Clock::time_point now = Clock::now()) const;

 private:
  struct Pending {
    Fault fault;
    Clock::time_point until;  // the end of a stretch
  };
  mutable std::mutex mu_;
  std::map<std::string, Pending, std::less<>> faults_;
};

// Returns a one-line description, like "evidence: status 503 for the next 2 requests" or
// "evidence: status 503 for the next 60 s".
std::string Describe(const Fault& fault);

}  // namespace tolvanic::devplatform
