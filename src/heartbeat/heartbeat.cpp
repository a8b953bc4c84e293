#include "heartbeat/heartbeat.h"

#include <algorithm>
#include <ctime>

#include "base/json.h"
#include "base/out.h"
#include "base/text.h"
#include "collector/collector.h"
#include "httputil/retry.h"
#include "httputil/retry_after.h"

namespace tolvanic::heartbeat {

base::Result<std::string> EncodeHeartbeat(const HeartbeatRequest& m) {
  base::JsonWriter w;
  w.BeginObject();
  httputil::WriteIdentity(w, m.ServerID, m.SessionToken, m.Timestamp);
  w.Member("uptime_seconds", m.UptimeSeconds);
  w.Member("load_1m", m.Load1m);
  w.Member("memory_percent", m.MemoryPercent);
  w.Member("disk_root_percent", m.DiskRootPercent);
  w.MemberUnlessEmpty("client_version", m.ClientVersion);
  w.MemberUnlessEmpty("last_error", m.LastError);
  w.MemberUnlessEmpty("client_fingerprint", m.ClientFingerprint);
  w.Member("self_rss_bytes", m.SelfRSSBytes);
  w.Member("self_cpu_percent", m.SelfCPUPercent);
  w.Member("self_goroutines", m.SelfGoroutines);
  w.Member("self_open_fds", m.SelfOpenFDs);
  w.EndObject();
  return w.Finish();
}

base::Status sendHeartbeat(const std::string& platform_url, const std::string& server_id,
                           const std::string& session_token, const std::string& client_version,
                           const std::string& fingerprint, const std::string& last_error,
                           const selfproc::Reading& sample, const httputil::Transport& transport,
                           httputil::PostEnd* end) {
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
  auto request = httputil::NewPlatformPost(platform_url, "heartbeat", EncodeHeartbeat(m));
  if (!request) return base::Fail(std::move(request.error()));
  return httputil::PostWithRetry(*request, "heartbeat failed", transport, end);
}

bool RegisterSchedule::Observe(int status) {
  if (status == 0) return false;
  if (status != 401) {
    *this = RegisterSchedule();
    return false;
  }
  if (++refusals_ < kRefusalsBeforeRegistering) return false;
  if (wait_ > 0) {
    --wait_;
    return false;
  }
  return true;
}

void RegisterSchedule::Registered(bool ok) {
  if (ok) {
    *this = RegisterSchedule();
    return;
  }
  // 2^5 heartbeats already reach the largest gap: the count stops there and never overflows.
  failures_ = std::min(failures_ + 1, 6);
  // The heartbeat of the try just made counts as the first of the gap.
  wait_ = std::min(kMaxRegisterGap, 1 << (failures_ - 1)) - 1;
}

void RunHeartbeat(const std::string& platform_url, const httputil::SharedIdentity& identity,
                  const std::string& client_version, int64_t interval_seconds,
                  const std::string& fingerprint, const LastErrorSource& last_error,
                  const base::StopSignal& stop, const httputil::Transport& transport,
                  const Reregister& reregister, const HeartbeatDone& done) {
  const auto period = base::SecondsPeriod(interval_seconds);
  base::Ticker ticker{period};
  // Made before the first tick so the first CPU figure covers the time since the start.
  selfproc::Sampler sampler = selfproc::Sampler::New();
  RegisterSchedule schedule;
  while (ticker.Wait(stop)) {
    // A heartbeat that came due while the last one was still trying (a platform down, then
    // back) goes at a random moment of the interval, and the next one an interval later: a
    // fleet released together by a recovering platform does not send its overdue heartbeats in
    // the same second, nor fall back into step.
    if (ticker.Overdue() && !ticker.Defer(stop, httputil::RandomOffset(period))) break;
    if (const int64_t left = transport.pause->SecondsLeft(std::chrono::steady_clock::now());
        left > 0) {
      const std::string held =
          base::Sprintf("heartbeat held: the platform asked for a pause, %llds left",
                        static_cast<long long>(left));
      base::Stdout(held + "\n");
      if (done) done(base::Fail(held));
      continue;
    }
    // Drained before sending and not put back on failure: an error travels at most once.
    const std::string error = last_error ? last_error() : std::string();
    const selfproc::Reading sample = sampler.Sample();
    const httputil::Identity id = identity.Get();
    httputil::PostEnd end;
    auto sent = sendHeartbeat(platform_url, id.ServerID, id.SessionToken, client_version,
                              fingerprint, error, sample, transport, &end);
    if (!sent) base::Stdout("heartbeat error: " + sent.error().message() + "\n");
    transport.pause->Observe(end, std::chrono::steady_clock::now(),
                             static_cast<int64_t>(std::time(nullptr)));
    if (reregister && schedule.Observe(end.status)) schedule.Registered(reregister());
    if (done) done(sent);
  }
}

}  // namespace tolvanic::heartbeat
