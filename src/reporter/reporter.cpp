#include "reporter/reporter.h"

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/out.h"
#include "base/text.h"
#include "base/workers.h"
#include "httputil/retry.h"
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
                                const httputil::Transport& transport, Delivery* delivery,
                                size_t* results) {
  // The inventory runs beside the checks: a hung mount then costs the cycle its longest
  // bound once (a disk check's statfs or df's deadline), not one after the other.
  std::optional<std::future<discovery::Discovery>> inventory;
  if (attach) inventory = startDiscovery();
  collector::CollectorResult run = collector::RunAll(monitors, session_token);
  if (results) *results = run.Monitors.size();
  EvidenceRequest m;
  m.ServerID = server_id;
  m.SessionToken = session_token;
  m.Timestamp = static_cast<int64_t>(std::time(nullptr));
  m.Monitors = std::move(run.Monitors);
  m.Alerts = std::move(run.Alerts);
  if (inventory) m.Discovery = inventory->get();
  auto body = EncodeEvidence(m);
  if (!body) return base::Fail(std::move(body.error()));

  if (delivery != nullptr) return delivery->Deliver(*body);
  auto posted = httputil::PostWithRetry(httputil::PlatformURL(platform_url, "evidence"), *body,
                                        "evidence failed", transport);
  if (!posted) return base::Fail(std::move(posted.error()));
  return true;
}

void RunReporterWithPointer(const std::string& platform_url,
                            const httputil::SharedIdentity& identity, int64_t interval_seconds,
                            const std::vector<collector::MonitorConfig>& monitors,
                            std::mutex& list_mu, const MaintenancePredicate& in_maintenance,
                            const safe::ErrorSink& sink, const base::StopSignal& stop,
                            const httputil::Transport& transport, spool::Spool* spool,
                            const CycleDone& done, base::Wakeup* cycle_now) {
  const auto period = base::SecondsPeriod(interval_seconds);
  base::Ticker ticker{period};
  std::optional<Delivery> delivery;
  if (spool != nullptr) {
    delivery.emplace(httputil::PlatformURL(platform_url, "evidence"), *spool, transport,
                     std::chrono::seconds(interval_seconds),
                     [&identity] { return identity.Get(); });
  }
  int64_t cycle = 0;
  while (cycle_now ? ticker.Wait(*cycle_now) : ticker.Wait(stop)) {
    // A cycle that came due while the last one was still delivering (a platform down, then
    // back) starts at a random moment of the interval, and the next one an interval later, so
    // a recovering platform does not get a whole fleet's overdue cycles in the same second.
    if (ticker.Overdue() && !ticker.Defer(stop, httputil::RandomOffset(period))) break;
    CycleReport report;
    // A fault in the cycle reaches the report too, on its way to the sink.
    const safe::ErrorSink noted = [&](const base::Error& e) {
      report.error = e.message();
      if (sink) sink(e);
    };
    safe::Run("reporter", noted, [&] {
      const int64_t c = ++cycle;
      report.cycle = c;
      if (in_maintenance && in_maintenance()) {
        report.skipped = true;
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
      auto sent = sendEvidence(platform_url, id.ServerID, id.SessionToken, copy, attach, transport,
                               delivery ? &*delivery : nullptr, &report.results);
      if (!sent) {
        base::Stdout("[reporter] error: " + sent.error().message() + "\n");
        noted(sent.error());
        return;
      }
      report.sent = *sent;
      if (*sent) base::Stdout("[reporter] evidence sent OK\n");
    });
    if (done) {
      if (spool) report.kept = spool->Count();
      done(report);
    }
  }
}

}  // namespace tolvanic::reporter
