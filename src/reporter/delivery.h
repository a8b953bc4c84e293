// reporter: delivering each cycle's evidence through the spool. A cycle first replays kept
// messages, oldest first, at most spool::kReplayPerCycle of them, each at a random moment of
// its own share of half the report interval (agents whose cycles fell into step do not replay
// in the same second), then sends its own, so the newest evidence the platform holds is never
// more than a cycle old once it answers again. Messages carry their own timestamps and go out
// under the identity in use when they are sent.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "httputil/identity.h"
#include "httputil/request.h"
#include "spool/spool.h"

namespace tolvanic::reporter {

// Returns the identity in use now.
using IdentitySource = std::function<httputil::Identity()>;
// Returns the time on a clock that only goes forward (steady_clock in the agent).
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class Delivery {
 public:
  // Delivers to `url` through `spool` (not owned; must outlive this object). `interval` bounds
  // the replay (half of it). A pause the platform asked for (the transport's, shared with the
  // heartbeat) holds delivery. Messages,
  // kept or new, are sent with the identity `identity` gives at sending time (none: as they
  // were written).
  Delivery(std::string url, spool::Spool& spool, httputil::Transport transport,
           std::chrono::seconds interval, IdentitySource identity = nullptr,
           SteadyClock now = nullptr);

  // Delivers this cycle's evidence body, replaying kept messages first. Returns true when the
  // body was accepted; false when it was kept untried because the platform asked for a pause
  // (Retry-After) that has not ended; or the error of the cycle: the body is then kept when it
  // was not delivered or was refused for now (and the spool can take it), and dropped when it
  // was refused for good. Only a refusal for good drops a kept message. Prints the spool's
  // lines. Used by one thread.
  [[nodiscard]] base::Result<bool> Deliver(const std::string& body);

 private:
  // Sends up to kReplayPerCycle kept messages, spread over the replay budget. Returns the error
  // that ended the replay (the platform unreachable or refusing for now), or nothing.
  base::Status replay();
  // Posts one message; on an answer that asks for a pause, starts the transport's pause.
  base::Status post(const std::string& message, httputil::PostEnd& end);
  void keep(const std::string& body);
  // The message with the server id and session token in use now, when it has the evidence head.
  std::string withCurrentIdentity(const std::string& message) const;

  std::string url_;
  spool::Spool& spool_;
  httputil::Transport transport_;
  std::chrono::seconds interval_;
  IdentitySource identity_;
  SteadyClock now_;
};

}  // namespace tolvanic::reporter
