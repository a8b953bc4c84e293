// reporter: the evidence message (POST /daemon/v1/evidence) and the reporter loop that
// collects and sends it once per report interval.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "collector/collector.h"
#include "discovery/discovery.h"
#include "httputil/identity.h"
#include "httputil/request.h"
#include "reporter/delivery.h"
#include "safe/safe.h"
#include "spool/spool.h"

namespace tolvanic::reporter {

struct EvidenceRequest {
  std::string ServerID;
  std::string SessionToken;
  int64_t Timestamp = 0;
  std::vector<collector::MonitorResult> Monitors;
  std::vector<collector::Alert> Alerts;
  std::optional<discovery::Discovery> Discovery;  // attached on discovery cycles only
};

// Returns the compact JSON of the message ("monitors" and "alerts" always lists, "discovery"
// only when attached), or the encoder's error.
[[nodiscard]] base::Result<std::string> EncodeEvidence(const EvidenceRequest& message);

// Runs the collection over the monitors (and the inventory when `attach`), then posts the
// results with up to 4 attempts, through `delivery` when one is given (see Delivery::Deliver).
// Returns true when sent, false when held for a pause the platform asked for, or the retry's
// error, "evidence failed: %d %s" for a status other than 200 and 201, or the encoder's error
// (nothing sent). `results`, when given, receives the number of results collected.
[[nodiscard]] base::Result<bool> sendEvidence(
    const std::string& platform_url, const std::string& server_id, const std::string& session_token,
    const std::vector<collector::MonitorConfig>& monitors, bool attach,
    const httputil::Transport& transport = httputil::Transport::Default(),
    Delivery* delivery = nullptr, size_t* results = nullptr);

// Returns whether the server is in maintenance now.
using MaintenancePredicate = std::function<bool()>;

// How one reporter cycle ended.
struct CycleReport {
  int64_t cycle = 0;
  bool skipped = false;  // maintenance: nothing collected or sent
  size_t results = 0;    // results collected
  bool sent = false;     // the platform accepted the cycle's evidence
  size_t kept = 0;       // messages waiting in the spool after the cycle
  std::string error{};   // the cycle's error or fault; empty when none
};
// Receives the report of every cycle, on the reporter's thread, after the cycle.
using CycleDone = std::function<void(const CycleReport&)>;

// Runs a cycle every interval (the first one interval after the start) until the stop
// signal, each under the panic guard "reporter". A cycle copies the monitor list under
// `list_mu`, prints its line, sends the evidence with the identity in use at that moment and
// prints the outcome; an error also goes
// to the sink. While `in_maintenance` gives true, cycles print the skip line and send
// nothing. Cycle 1 and every fifth cycle attach the inventory. Evidence that cannot be
// delivered is kept in `spool` when one is given, and replayed by later cycles (Delivery) with
// the identity in use when they are sent. Each cycle's report goes to `done` (none: nowhere),
// also after a fault. A request on `cycle_now` (bound to `stop`; null for none) runs a cycle
// at once, off the grid (the agent registered again: its evidence need not wait an interval).
// An interval <= 0 throws std::invalid_argument as the loop starts.
void RunReporterWithPointer(const std::string& platform_url,
                            const httputil::SharedIdentity& identity, int64_t interval_seconds,
                            const std::vector<collector::MonitorConfig>& monitors,
                            std::mutex& list_mu, const MaintenancePredicate& in_maintenance,
                            const safe::ErrorSink& sink, const base::StopSignal& stop,
                            const httputil::Transport& transport = httputil::Transport::Default(),
                            spool::Spool* spool = nullptr, const CycleDone& done = nullptr,
                            base::Wakeup* cycle_now = nullptr);

}  // namespace tolvanic::reporter
