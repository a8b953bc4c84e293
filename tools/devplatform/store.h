// What the platform knows about its agents: each registered server's identity and credentials,
// and the last N heartbeats and evidence messages it sent. Kept in memory only. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvanic::devplatform {

// What a server said about itself when it registered, and where it came from.
struct Registration {
  std::string Hostname;
  std::string IPAddress;
  std::string OS;
  std::string Arch;
  std::string ClientVersion;
  std::string ClientFingerprint;
  std::string RemoteAddr;
};

// The identity issued to a newly registered server.
struct Credentials {
  std::string ServerID;
  std::string SessionToken;
};

// Whether a message's server id and session token are accepted, and if not, why.
enum class Access { kGranted, kUnknownServer, kWrongToken };

// Returns the reason shown for a refusal: "unknown server id" or "wrong session token".
std::string_view ReasonText(Access access);

// At most this many refused server ids are remembered (the newest), each cut to this length.
inline constexpr size_t kMaxRefused = 50;
inline constexpr size_t kMaxRefusedIdBytes = 100;

// Evidence that arrives this long after its own timestamp is shown as late.
inline constexpr int64_t kLateAfterSeconds = 10;

class Store {
 public:
  // Keeps the last `keep` heartbeats and evidence messages of each server (at least one).
  explicit Store(size_t keep) : keep_(keep == 0 ? 1 : keep) {}

  // Registers a server under a fresh id with a fresh random session token; fails only when
  // the secure random source does.
  [[nodiscard]] base::Result<Credentials> Register(Registration info, int64_t now);

  // Returns the host name the server registered with, or "" for an unknown id.
  std::string Hostname(std::string_view server_id) const;
  // Forgets every server and refusal, as a platform restarted with an empty store would.
  void Forget();
  // Returns every server in registration order, briefly: server_id, hostname, registered_at,
  // heartbeat_age_seconds and evidence_age_seconds (null when none came).
  base::Json Brief(int64_t now) const;

  // Returns whether the server exists and `token` is its session token (constant time), or
  // which is wrong.
  Access Check(std::string_view server_id, std::string_view token) const;

  // Remembers that a message of `endpoint` from `remote_addr` was refused: one row per
  // server id with its newest time, at most kMaxRefused rows, the oldest dropped first.
  void AddRefusal(std::string_view endpoint, std::string_view server_id, Access why,
                  std::string remote_addr, int64_t now);
  // Returns the refused server ids, newest first: server_id, hostname (when the id is
  // registered), endpoint, reason, remote_addr, at, age_seconds and count.
  base::Json Refusals(int64_t now) const;

  // Records a heartbeat body (its session token removed) of an authenticated server;
  // returns whether it was the server's first.
  bool AddHeartbeat(std::string_view server_id, base::Json body, int64_t now);
  // Records an evidence body (its session token removed) in the order of its own timestamp,
  // so a message an agent kept through an outage takes its place in the history; the newest
  // one with a "discovery" object is the server's inventory. Returns how many seconds after
  // its timestamp the message arrived (0 when not late or without a timestamp).
  int64_t AddEvidence(std::string_view server_id, base::Json body, int64_t now);

  // Returns every server, in registration order, as the dashboard shows it: identity, last
  // heartbeat and its age, last error, latest evidence and inventory, how much evidence came in
  // late and the earliest time it was measured at, and the ids of other
  // registrations with the same (non-empty) fingerprint; with `history` also every kept
  // heartbeat and evidence message. Never contains a session token.
  base::Json Snapshot(int64_t now, bool history) const;

 private:
  struct Received {
    int64_t At = 0;
    base::Json Body;
    int64_t Timestamp = 0;  // the message's own time; At for heartbeats
  };
  struct Server {
    Credentials Creds;
    Registration Info;
    int64_t RegisteredAt = 0;
    std::deque<Received> Heartbeats;
    std::deque<Received> Evidence;
    uint64_t HeartbeatCount = 0;
    uint64_t EvidenceCount = 0;
    uint64_t LateCount = 0;  // evidence that arrived kLateAfterSeconds or more after its time
    int64_t LateOldest = 0;  // the earliest own timestamp among those
    std::string LastError;
    int64_t LastErrorAt = 0;
    Received Inventory;
  };
  struct Refused {
    std::string ServerID{};
    std::string Endpoint{};
    Access Why = Access::kUnknownServer;
    std::string RemoteAddr{};
    int64_t At = 0;
    uint64_t Count = 0;
  };
  Server* find(std::string_view server_id);
  const Server* find(std::string_view server_id) const;
  void keepLast(std::deque<Received>& list, Received item) const;
  static base::Json serverJson(const Server& server, int64_t now, bool history,
                               base::Json same_fingerprint);

  const size_t keep_;
  mutable std::mutex mu_;
  std::vector<Server> servers_;  // registration order
  std::map<std::string, size_t, std::less<>> index_;
  std::deque<Refused> refused_;  // at most kMaxRefused, one per server id, oldest first
};

}  // namespace tolvanic::devplatform
