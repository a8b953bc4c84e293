/*
 * Keeps the agents' records in memory behind one mutex, mu_, which each public method here takes;
 * the private helpers take no lock and count on the caller holding it. Register appends to
 * servers_ and notes the position in index_, and find goes from id to position to record. Messages
 * then land in two bounded queues per server: heartbeats by arrival, evidence by its own
 * timestamp. The JSON views are built as copies under the lock.
 */
#include "devplatform/store.h"

#include <algorithm>
#include <utility>

#include "devplatform/signing.h"

namespace tolvanic::devplatform {
namespace {

// A sender whose clock runs ahead counts as on time: arrival at 100 with timestamp 105 gives 0,
// not -5.
int64_t lateBy(int64_t at, int64_t timestamp) { return std::max<int64_t>(0, at - timestamp); }

base::Json withoutToken(base::Json body) {
  if (body.is_object()) body.erase("session_token");
  return body;
}

// A missing or non-string field reads as "", so the caller's get<std::string> cannot throw on what
// an agent sent.
base::Json textOf(const base::Json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? *it : base::Json("");
}

base::Json atOrNull(int64_t at) { return at == 0 ? base::Json(nullptr) : base::Json(at); }

}  // namespace

std::string_view ReasonText(Access access) {
  switch (access) {
    case Access::kGranted:
      return "accepted";
    case Access::kUnknownServer:
      return "unknown server id";
    case Access::kWrongToken:
      return "wrong session token";
  }
  return "";
}

base::Result<Credentials> Store::Register(Registration info, int64_t now) {
  // Both random draws come before the lock and before any change, so a failed draw leaves the
  // store as it was. Six bytes make 12 hex digits, an id of 16 characters with the prefix.
  auto id = RandomHex(6);
  if (!id) return base::Fail(id.error());
  auto token = RandomHex(32);
  if (!token) return base::Fail(token.error());
  Server server;
  server.Creds = {"srv-" + *id, *token};
  server.Info = std::move(info);
  server.RegisteredAt = now;
  std::lock_guard lock(mu_);
  // The size before the push is the new record's position. Positions are stored rather than
  // pointers because a growing vector moves its records; they hold since records are never removed
  // singly.
  index_[server.Creds.ServerID] = servers_.size();
  servers_.push_back(std::move(server));
  return servers_.back().Creds;
}

std::string Store::Hostname(std::string_view server_id) const {
  std::lock_guard lock(mu_);
  const Server* server = find(server_id);
  return server ? server->Info.Hostname : "";
}

void Store::Forget() {
  std::lock_guard lock(mu_);
  servers_.clear();
  index_.clear();
  refused_.clear();
}

base::Json Store::Brief(int64_t now) const {
  std::lock_guard lock(mu_);
  auto ageOf = [now](int64_t at) { return at == 0 ? base::Json(nullptr) : base::Json(now - at); };
  base::Json list = base::Json::array();
  for (const Server& server : servers_) {
    list.push_back(
        {{"server_id", server.Creds.ServerID},
         {"hostname", server.Info.Hostname},
         {"registered_at", server.RegisteredAt},
         {"heartbeat_age_seconds",
          ageOf(server.Heartbeats.empty() ? 0 : server.Heartbeats.back().At)},
         {"evidence_age_seconds", ageOf(server.Evidence.empty() ? 0 : server.Evidence.back().At)}});
  }
  return list;
}

Access Store::Check(std::string_view server_id, std::string_view token) const {
  std::lock_guard lock(mu_);
  const Server* server = find(server_id);
  if (server == nullptr) return Access::kUnknownServer;
  return SameSecret(server->Creds.SessionToken, token) ? Access::kGranted : Access::kWrongToken;
}

void Store::AddRefusal(std::string_view endpoint, std::string_view server_id, Access why,
                       std::string remote_addr, int64_t now) {
  // The id is whatever the sender wrote: cut it, and keep one row per id.
  Refused row{.ServerID = std::string(server_id.substr(0, kMaxRefusedIdBytes))};
  std::lock_guard lock(mu_);
  // Rows stay in the order of their latest refusal; the oldest is dropped first.
  auto seen = std::find_if(refused_.begin(), refused_.end(),
                           [&](const Refused& r) { return r.ServerID == row.ServerID; });
  if (seen != refused_.end()) {
    // A repeated id takes its count along to the back of the queue, so 3 becomes 4 below. Its old
    // row is erased first, so no other id is pushed out.
    row.Count = seen->Count;
    refused_.erase(seen);
  } else if (refused_.size() >= kMaxRefused) {
    refused_.pop_front();
  }
  row.Endpoint = endpoint;
  row.Why = why;
  row.RemoteAddr = std::move(remote_addr);
  row.At = now;
  ++row.Count;
  refused_.push_back(std::move(row));
}

base::Json Store::Refusals(int64_t now) const {
  std::lock_guard lock(mu_);
  base::Json list = base::Json::array();
  for (auto r = refused_.rbegin(); r != refused_.rend(); ++r) {
    const Server* server = find(r->ServerID);
    list.push_back({{"server_id", r->ServerID},
                    {"hostname", server ? server->Info.Hostname : ""},
                    {"endpoint", r->Endpoint},
                    {"reason", ReasonText(r->Why)},
                    {"remote_addr", r->RemoteAddr},
                    {"at", r->At},
                    {"age_seconds", now - r->At},
                    {"count", r->Count}});
  }
  return list;
}

bool Store::AddHeartbeat(std::string_view server_id, base::Json body, int64_t now) {
  std::lock_guard lock(mu_);
  Server* server = find(server_id);
  if (server == nullptr) return false;
  // Read before the body is moved away below. A heartbeat without an error leaves the previous one
  // standing with its time, so it stays visible after the agent recovers.
  std::string last_error = textOf(body, "last_error").get<std::string>();
  if (!last_error.empty()) {
    server->LastError = std::move(last_error);
    server->LastErrorAt = now;
  }
  keepLast(server->Heartbeats, {now, withoutToken(std::move(body)), now});
  // The counter, not the queue length, tells the first heartbeat, since the queue stops growing at
  // keep_.
  return ++server->HeartbeatCount == 1;
}

int64_t Store::AddEvidence(std::string_view server_id, base::Json body, int64_t now) {
  std::lock_guard lock(mu_);
  Server* server = find(server_id);
  if (server == nullptr) return 0;
  body = withoutToken(std::move(body));
  int64_t timestamp = now;
  // Without an integer timestamp the arrival time stands in, which makes the message 0 seconds
  // late.
  if (auto it = body.find("timestamp"); it != body.end() && it->is_number_integer()) {
    timestamp = it->get<int64_t>();
  }
  // Must run before the body moves into the list. With >= the later arrival wins between equal
  // timestamps, while a delayed older message cannot replace a newer inventory.
  if (auto it = body.find("discovery");
      it != body.end() && it->is_object() && timestamp >= server->Inventory.Timestamp) {
    server->Inventory = {now, *it, timestamp};
  }
  auto& list = server->Evidence;
  // upper_bound keeps arrival order among equal timestamps: with 100, 110, 130 held, another 110
  // goes just before 130.
  auto at = std::upper_bound(list.begin(), list.end(), timestamp,
                             [](int64_t t, const Received& r) { return t < r.Timestamp; });
  list.insert(at, {now, std::move(body), timestamp});
  while (list.size() > keep_) list.pop_front();
  // Counted even if the trim just dropped this message: with keep_ at 3 and 100, 110, 130 held, a
  // 90 goes in front and is removed at once.
  ++server->EvidenceCount;
  const int64_t late = lateBy(now, timestamp);
  if (late >= kLateAfterSeconds) {
    // The first late message sets the value outright, because min against the initial 0 would keep
    // 0. After that, 1000 followed by 900 gives 900.
    server->LateOldest =
        server->LateCount++ == 0 ? timestamp : std::min(server->LateOldest, timestamp);
  }
  return late;
}

base::Json Store::Snapshot(int64_t now, bool history) const {
  std::lock_guard lock(mu_);
  // The views point into servers_ and stay valid because the lock is held throughout. Grouping
  // needs its own pass, as a match may be registered later in the list.
  std::map<std::string_view, std::vector<std::string_view>> by_fingerprint;
  for (const Server& server : servers_) {
    if (!server.Info.ClientFingerprint.empty()) {
      by_fingerprint[server.Info.ClientFingerprint].push_back(server.Creds.ServerID);
    }
  }
  base::Json list = base::Json::array();
  for (const Server& server : servers_) {
    base::Json same = base::Json::array();
    if (!server.Info.ClientFingerprint.empty()) {
      for (std::string_view id : by_fingerprint[server.Info.ClientFingerprint]) {
        if (id != server.Creds.ServerID) same.push_back(id);
      }
    }
    list.push_back(serverJson(server, now, history, std::move(same)));
  }
  return list;
}

Store::Server* Store::find(std::string_view server_id) {
  // as_const picks the const overload, where a plain call would recurse forever; dropping const
  // again is allowed because this object is not const.
  return const_cast<Server*>(std::as_const(*this).find(server_id));
}

// The pointer is good only while the caller holds mu_, and a push to servers_ may invalidate it.
const Store::Server* Store::find(std::string_view server_id) const {
  auto it = index_.find(server_id);
  return it == index_.end() ? nullptr : &servers_[it->second];
}

void Store::keepLast(std::deque<Received>& list, Received item) const {
  list.push_back(std::move(item));
  while (list.size() > keep_) list.pop_front();
}

base::Json Store::serverJson(const Server& server, int64_t now, bool history,
                             base::Json same_fingerprint) {
  const Registration& info = server.Info;
  base::Json out = base::Json::object();
  out["server_id"] = server.Creds.ServerID;
  out["hostname"] = info.Hostname;
  out["ip_address"] = info.IPAddress;
  out["remote_addr"] = info.RemoteAddr;
  out["os"] = info.OS;
  out["arch"] = info.Arch;
  out["client_version"] = info.ClientVersion;
  out["client_fingerprint"] = info.ClientFingerprint;
  out["same_fingerprint_as"] = std::move(same_fingerprint);
  out["registered_at"] = server.RegisteredAt;
  const Received* heartbeat = server.Heartbeats.empty() ? nullptr : &server.Heartbeats.back();
  out["last_heartbeat_at"] = atOrNull(heartbeat ? heartbeat->At : 0);
  out["last_heartbeat_age_seconds"] = heartbeat ? base::Json(now - heartbeat->At) : nullptr;
  out["heartbeat"] = heartbeat ? heartbeat->Body : nullptr;
  out["heartbeats_received"] = server.HeartbeatCount;
  out["last_error"] = server.LastError;
  out["last_error_at"] = atOrNull(server.LastErrorAt);
  // The back has the highest own timestamp and need not be the last arrival, so a delayed message
  // can come in without changing the time or body shown here.
  const Received* evidence = server.Evidence.empty() ? nullptr : &server.Evidence.back();
  out["evidence_at"] = atOrNull(evidence ? evidence->At : 0);
  out["evidence_late_seconds"] = evidence ? lateBy(evidence->At, evidence->Timestamp) : 0;
  out["evidence"] = evidence ? evidence->Body : nullptr;
  out["evidence_received"] = server.EvidenceCount;
  out["late_evidence_received"] = server.LateCount;
  out["late_evidence_oldest"] = server.LateCount > 0 ? base::Json(server.LateOldest) : nullptr;
  out["inventory_at"] = atOrNull(server.Inventory.At);
  out["inventory"] = server.Inventory.Body;
  if (history) {
    auto listOf = [](const std::deque<Received>& items) {
      base::Json list = base::Json::array();
      for (const Received& item : items) {
        list.push_back({{"at", item.At},
                        {"late_seconds", lateBy(item.At, item.Timestamp)},
                        {"body", item.Body}});
      }
      return list;
    };
    out["heartbeats"] = listOf(server.Heartbeats);
    out["evidence_history"] = listOf(server.Evidence);
  }
  return out;
}

}  // namespace tolvanic::devplatform
