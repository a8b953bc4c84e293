#include "heartbeat/heartbeat.h"

#include <ctime>

#include "base/json.h"
#include "base/out.h"
#include "collector/collector.h"

namespace tolvanic::heartbeat {

base::Result<std::string> EncodeHeartbeat(const HeartbeatRequest& m) {
  base::JsonWriter w;
  w.BeginObject();
  httputil::WriteIdentity(w, m.ServerID, m.SessionToken, m.Timestamp);
  w.Key("uptime_seconds");
  w.Uint(m.UptimeSeconds);
  w.Key("load_1m");
  w.Double(m.Load1m);
  w.Key("memory_percent");
  w.Double(m.MemoryPercent);
  w.Key("disk_root_percent");
  w.Double(m.DiskRootPercent);
  for (const auto& [key, text] :
       {std::pair{"client_version", &m.ClientVersion}, std::pair{"last_error", &m.LastError},
        std::pair{"client_fingerprint", &m.ClientFingerprint}}) {
    if (text->empty()) continue;
    w.Key(key);
    w.String(*text);
  }
  w.Key("self_rss_bytes");
  w.Uint(m.SelfRSSBytes);
  w.Key("self_cpu_percent");
  w.Double(m.SelfCPUPercent);
  w.Key("self_goroutines");
  w.Int(m.SelfGoroutines);
  w.Key("self_open_fds");
  w.Int(m.SelfOpenFDs);
  w.EndObject();
  return w.Finish();
}

base::Status sendHeartbeat(const std::string& platform_url, const std::string& server_id,
                           const std::string& session_token, const std::string& client_version,
                           const std::string& fingerprint, const std::string& last_error,
                           const selfproc::Reading& sample, const httputil::Transport& transport) {
  HeartbeatRequest m;
  m.UptimeSeconds = collector::GetUptime().value_or(0);
  m.Load1m = collector::GetLoad1m().value_or(0);
  m.MemoryPercent = collector::GetMemoryPercent().value_or(0);
  m.DiskRootPercent = collector::GetDiskRootPercent().value_or(0);
  m.Timestamp = static_cast<int64_t>(std::time(nullptr));
  m.ServerID = server_id;
  m.SessionToken = session_token;
  m.ClientVersion = client_version;
  m.LastError = last_error;
  m.ClientFingerprint = fingerprint;
  m.SelfRSSBytes = sample.RSSBytes;
  m.SelfCPUPercent = sample.CPUPercent;
  m.SelfGoroutines = sample.Tasks;
  m.SelfOpenFDs = sample.OpenFDs;
  auto body = EncodeHeartbeat(m);
  if (!body) return base::Fail(std::move(body.error()));

  return httputil::PostWithRetry(platform_url + "/daemon/v1/heartbeat", *body, "heartbeat failed",
                                 transport);
}

void RunHeartbeat(const std::string& platform_url, const std::string& server_id,
                  const std::string& session_token, const std::string& client_version,
                  int64_t interval_seconds, const std::string& fingerprint,
                  const LastErrorSource& last_error, const base::StopSignal& stop,
                  const httputil::Transport& transport) {
  base::Ticker ticker{base::SecondsPeriod(interval_seconds)};
  // Made before the first tick so the first CPU figure covers the time since the start.
  selfproc::Sampler sampler = selfproc::Sampler::New();
  while (ticker.Wait(stop)) {
    // Drained before sending and not put back on failure: an error travels at most once.
    const std::string error = last_error ? last_error() : std::string();
    const selfproc::Reading sample = sampler.Sample();
    auto sent = sendHeartbeat(platform_url, server_id, session_token, client_version, fingerprint,
                              error, sample, transport);
    if (!sent) base::Stdout("heartbeat error: " + sent.error().message() + "\n");
  }
}

}  // namespace tolvanic::heartbeat
