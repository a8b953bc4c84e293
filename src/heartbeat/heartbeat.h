// heartbeat: the heartbeat message (POST /daemon/v1/heartbeat) and the loop that sends it
// once per interval, carrying the last error the agent recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/stop.h"
#include "httputil/identity.h"
#include "httputil/request.h"
#include "selfproc/selfproc.h"

namespace tolvanic::heartbeat {

struct HeartbeatRequest {
  std::string ServerID;
  std::string SessionToken;
  int64_t Timestamp = 0;
  uint64_t UptimeSeconds = 0;
  double Load1m = 0;
  double MemoryPercent = 0;
  double DiskRootPercent = 0;
  std::string ClientVersion;      // left out when empty
  std::string LastError;          // left out when empty
  std::string ClientFingerprint;  // left out when empty
  uint64_t SelfRSSBytes = 0;
  double SelfCPUPercent = 0;
  int64_t SelfGoroutines = 0;
  int64_t SelfOpenFDs = 0;
};

// Returns the compact JSON of the message, or the encoder's error (a NaN or infinite value).
[[nodiscard]] base::Result<std::string> EncodeHeartbeat(const HeartbeatRequest& message);

// Reads the four vitals (0 for one that fails), the time and the sample into a message and
// posts it with up to 4 attempts. Returns the retry's error, "heartbeat failed: %d %s" for a
// status other than 200 and 201, or the encoder's error (nothing sent). `end`, when given,
// receives how the post ended.
[[nodiscard]] base::Status sendHeartbeat(
    const std::string& platform_url, const std::string& server_id, const std::string& session_token,
    const std::string& client_version, const std::string& fingerprint,
    const std::string& last_error, const selfproc::Reading& sample,
    const httputil::Transport& transport = httputil::Transport::Default(),
    httputil::PostEnd* end = nullptr);

// Gives the last error recorded and forgets it (the last-error register's Drain).
using LastErrorSource = std::function<std::string()>;

// Heartbeats refused with 401 in a row before the agent registers again: one refusal can be
// a platform starting up, two a heartbeat interval apart mean it no longer knows this server.
// With the next cycle's evidence that brings every agent of a fleet back within five heartbeat
// intervals of a platform that lost its records (at most two to the second refusal, one for
// it, two to the next cycle).
inline constexpr int kRefusalsBeforeRegistering = 2;
// The most heartbeats between two tries while registering again keeps failing.
inline constexpr int kMaxRegisterGap = 32;

// Decides, heartbeat by heartbeat, when to register again: at the kRefusalsBeforeRegistering-th
// 401 in a row, then, while registering fails and the 401s go on, after 1, 2, 4 ... heartbeats
// (at most kMaxRegisterGap). Any other answer starts the count afresh; a heartbeat that got no
// answer leaves everything as it is. Used by one thread.
class RegisterSchedule {
 public:
  // Records the status of a heartbeat's answer (0: none came); returns whether to register now.
  bool Observe(int status);
  // Records how the registration Observe asked for went.
  void Registered(bool ok);

 private:
  int refusals_ = 0;  // 401s in a row
  int failures_ = 0;  // failed registrations since the 401s began
  int wait_ = 0;      // 401s to let pass before the next try
};

// Registers the host again and puts the new identity in place; returns whether it did. Prints
// its own lines.
using Reregister = std::function<bool()>;

// Receives the outcome of every heartbeat, on the loop's thread, once it is done (after
// registering again, when that was due).
using HeartbeatDone = std::function<void(const base::Status&)>;

// Sends a heartbeat every interval (the first one interval after the start) until the stop
// signal, with the identity in use at each tick; a failure prints "heartbeat error: %v" and is
// not recorded anywhere. While the transport's pause holds (a Retry-After on an answer that took
// nothing, 429 or 503, to a heartbeat or to evidence), ticks send nothing ("heartbeat held: the
// platform asked for a pause, Ns left"), so a platform pushing back gets fewer of them. The
// drained last error travels in that one heartbeat only. When a RegisterSchedule of the answers
// says so, calls `reregister` (none: never).
// Each outcome goes to `done` (none: nowhere). An interval <= 0 throws std::invalid_argument as the
// loop starts.
void RunHeartbeat(const std::string& platform_url, const httputil::SharedIdentity& identity,
                  const std::string& client_version, int64_t interval_seconds,
                  const std::string& fingerprint, const LastErrorSource& last_error,
                  const base::StopSignal& stop,
                  const httputil::Transport& transport = httputil::Transport::Default(),
                  const Reregister& reregister = nullptr, const HeartbeatDone& done = nullptr);

}  // namespace tolvanic::heartbeat
