#include "devplatform/store.h"

#include <algorithm>

#include "devplatform/signing.h"

namespace tolvanic::devplatform {
namespace {

int64_t lateBy(int64_t at, int64_t timestamp) { return std::max<int64_t>(0, at - timestamp); }

base::Json withoutToken(base::Json body) {
  if (body.is_object()) body.erase("session_token");
  return body;
}

base::Json textOf(const base::Json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? *it : base::Json("");
}

base::Json atOrNull(int64_t at) { return at == 0 ? base::Json(nullptr) : base::Json(at); }

}  // namespace

base::Result<Credentials> Store::Register(Registration info, int64_t now) {
  auto id = RandomHex(6);
  if (!id) return base::Fail(id.error());
  auto token = RandomHex(32);
  if (!token) return base::Fail(token.error());
  Server server;
  server.Creds = {"srv-" + *id, *token};
  server.Info = std::move(info);
  server.RegisteredAt = now;
  std::lock_guard lock(mu_);
  index_[server.Creds.ServerID] = servers_.size();
  servers_.push_back(std::move(server));
  return servers_.back().Creds;
}

bool Store::Authenticate(std::string_view server_id, std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(server_id);
  if (it == index_.end()) return false;
  return SameSecret(servers_[it->second].Creds.SessionToken, token);
}

bool Store::AddHeartbeat(std::string_view server_id, base::Json body, int64_t now) {
  std::lock_guard lock(mu_);
  Server* server = find(server_id);
  if (server == nullptr) return false;
  std::string last_error = textOf(body, "last_error").get<std::string>();
  if (!last_error.empty()) {
    server->LastError = std::move(last_error);
    server->LastErrorAt = now;
  }
  keepLast(server->Heartbeats, {now, withoutToken(std::move(body)), now});
  return ++server->HeartbeatCount == 1;
}

int64_t Store::AddEvidence(std::string_view server_id, base::Json body, int64_t now) {
  std::lock_guard lock(mu_);
  Server* server = find(server_id);
  if (server == nullptr) return 0;
  body = withoutToken(std::move(body));
  int64_t timestamp = now;
  if (auto it = body.find("timestamp"); it != body.end() && it->is_number_integer()) {
    timestamp = it->get<int64_t>();
  }
  if (auto it = body.find("discovery");
      it != body.end() && it->is_object() && timestamp >= server->Inventory.Timestamp) {
    server->Inventory = {now, *it, timestamp};
  }
  auto& list = server->Evidence;
  auto at = std::upper_bound(list.begin(), list.end(), timestamp,
                             [](int64_t t, const Received& r) { return t < r.Timestamp; });
  list.insert(at, {now, std::move(body), timestamp});
  while (list.size() > keep_) list.pop_front();
  ++server->EvidenceCount;
  return lateBy(now, timestamp);
}

base::Json Store::Snapshot(int64_t now, bool history) const {
  std::lock_guard lock(mu_);
  base::Json list = base::Json::array();
  for (const Server& server : servers_) list.push_back(serverJson(server, now, history));
  return list;
}

Store::Server* Store::find(std::string_view server_id) {
  auto it = index_.find(server_id);
  return it == index_.end() ? nullptr : &servers_[it->second];
}

void Store::keepLast(std::deque<Received>& list, Received item) const {
  list.push_back(std::move(item));
  while (list.size() > keep_) list.pop_front();
}

base::Json Store::serverJson(const Server& server, int64_t now, bool history) {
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
  out["registered_at"] = server.RegisteredAt;
  const Received* heartbeat = server.Heartbeats.empty() ? nullptr : &server.Heartbeats.back();
  out["last_heartbeat_at"] = atOrNull(heartbeat ? heartbeat->At : 0);
  out["last_heartbeat_age_seconds"] = heartbeat ? base::Json(now - heartbeat->At) : nullptr;
  out["heartbeat"] = heartbeat ? heartbeat->Body : nullptr;
  out["heartbeats_received"] = server.HeartbeatCount;
  out["last_error"] = server.LastError;
  out["last_error_at"] = atOrNull(server.LastErrorAt);
  const Received* evidence = server.Evidence.empty() ? nullptr : &server.Evidence.back();
  out["evidence_at"] = atOrNull(evidence ? evidence->At : 0);
  out["evidence_late_seconds"] = evidence ? lateBy(evidence->At, evidence->Timestamp) : 0;
  out["evidence"] = evidence ? evidence->Body : nullptr;
  out["evidence_received"] = server.EvidenceCount;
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
