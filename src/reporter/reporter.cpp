#include "reporter/reporter.h"

#include <ctime>
#include <future>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/out.h"
#include "base/text.h"
#include "base/workers.h"
#include "reporter/delivery.h"

namespace tolvanic::reporter {
namespace {

// Starts the inventory on a worker thread (on this one when no thread can be had).
std::future<discovery::Discovery> startDiscovery() {
  auto task = std::make_shared<std::packaged_task<discovery::Discovery()>>(discovery::RunDiscovery);
  std::future<discovery::Discovery> done = task->get_future();
  base::RunOnWorker([task] { (*task)(); });
  return done;
}

}  // namespace

base::Result<std::string> EncodeEvidence(const EvidenceRequest& m) {
  base::JsonWriter w;
  w.BeginObject();
  httputil::WriteIdentity(w, m.ServerID, m.SessionToken, m.Timestamp);
  collector::WriteResultMembers(w, m.Monitors, m.Alerts);
  if (m.Discovery) {
    w.Key("discovery");
    discovery::WriteDiscovery(w, *m.Discovery);
  }
  w.EndObject();
  return w.Finish();
}

base::Result<bool> sendEvidence(const std::string& platform_url, const std::string& server_id,
                                const std::string& session_token,
                                const std::vector<collector::MonitorConfig>& monitors, bool attach,
                                const httputil::Transport& transport, spool::Spool* spool) {
  // The inventory runs beside the checks: a hung mount then costs the cycle its longest
  // bound once (a disk check's statfs or df's deadline), not one after the other.
  std::optional<std::future<discovery::Discovery>> inventory;
  if (attach) inventory = startDiscovery();
  collector::CollectorResult run = collector::RunAll(monitors, session_token);
  EvidenceRequest m;
  m.ServerID = server_id;
  m.SessionToken = session_token;
  m.Timestamp = static_cast<int64_t>(std::time(nullptr));
  m.Monitors = std::move(run.Monitors);
  m.Alerts = std::move(run.Alerts);
  if (inventory) m.Discovery = inventory->get();
  auto body = EncodeEvidence(m);
  if (!body) return base::Fail(std::move(body.error()));

  return deliverEvidence(httputil::PlatformURL(platform_url, "evidence"), *body, spool, transport);
}

void RunReporterWithPointer(const std::string& platform_url,
                            const httputil::SharedIdentity& identity, int64_t interval_seconds,
                            const std::vector<collector::MonitorConfig>& monitors,
                            std::mutex& list_mu, const MaintenancePredicate& in_maintenance,
                            const safe::ErrorSink& sink, const base::StopSignal& stop,
                            const httputil::Transport& transport, spool::Spool* spool) {
  base::Ticker ticker{base::SecondsPeriod(interval_seconds)};
  int64_t cycle = 0;
  while (ticker.Wait(stop)) {
    safe::Run("reporter", sink, [&] {
      const int64_t c = ++cycle;
      if (in_maintenance && in_maintenance()) {
        base::Stdout(base::Sprintf("[reporter] cycle #%lld — skipped (maintenance active)\n",
                                   static_cast<long long>(c)));
        return;
      }
      std::vector<collector::MonitorConfig> copy;
      {
        std::lock_guard lock(list_mu);
        copy = monitors;
      }
      const bool attach = c == 1 || c % 5 == 0;
      base::Stdout(base::Sprintf("[reporter] cycle #%lld — %zu monitors, discovery=%s\n",
                                 static_cast<long long>(c), copy.size(),
                                 attach ? "true" : "false"));
      const httputil::Identity id = identity.Get();
      auto sent =
          sendEvidence(platform_url, id.ServerID, id.SessionToken, copy, attach, transport, spool);
      if (!sent) {
        base::Stdout("[reporter] error: " + sent.error().message() + "\n");
        if (sink) sink(sent.error());
        return;
      }
      if (*sent) base::Stdout("[reporter] evidence sent OK\n");
    });
  }
}

}  // namespace tolvanic::reporter
