/*
 * Brings the agent from its stored state to three running loops. RunFirstHalf settles the identity
 * first, since the task fetch is made with it, then fills the monitor list and opens the spool,
 * all in one heap-allocated Startup. Loops::Start hands pointers into that object to the
 * heartbeat, reporter and poll threads, which share the identity, the monitors under their mutex,
 * the maintenance flag and the last-error register. Problems with tasks or the spool leave the
 * agent running with less; only a failed registration ends the first half early.
 */
#include "agent/startup.h"

#include "agent/detect_ip.h"
#include "agent/register_host.h"
#include "agent/tasks_poll.h"
#include "base/out.h"
#include "base/stop.h"
#include "base/text.h"
#include "fingerprint/fingerprint.h"
#include "heartbeat/heartbeat.h"
#include "httputil/retry.h"
#include "reporter/reporter.h"
#include "safe/safe.h"
#include "tasks/cache.h"

namespace tolvanic::agent {
namespace {

constexpr const char* kPrefix = "[tolvanic-client] ";

// Registers and saves the identity; returns false after printing the error.
bool registerHost(const config::Config& config, const StartupEnv& env, Startup& s,
                  config::State& identity) {
  const std::string host = hostName();
  const std::string ip = detectIP();
  base::Stdout(base::Sprintf("%sregistering as %s (%s)...\n", kPrefix, host.c_str(), ip.c_str()));
  // Stays 0 when the platform gave no answer, so a plain network failure returns below without the
  // random wait.
  int status = 0;
  auto registered = registerAndSave(config, env, s.fingerprint, host, ip, &status);
  if (!registered) {
    base::Stderr("ERROR: registration failed: " + registered.error().message() + "\n");
    // A platform that answers "not now" (429, 5xx) to a fleet that started together would see
    // every restart land in the same second again: the exit waits a random part of a
    // heartbeat interval first, so the restarts spread over it.
    if (status == 429 || status >= 500) {
      env.transport.sleep(httputil::RandomOffset(base::SecondsPeriod(config.HeartbeatInterval)));
    }
    return false;
  }
  identity = std::move(registered->identity);
  // Written without monitors_mu, as the loops that share the list start only after the first half.
  // A reply without monitors leaves the list as it was.
  if (registered->monitors) s.shared.monitors = std::move(*registered->monitors);
  base::Stdout(base::Sprintf("%sregistered: server_id=%s, monitors=%zu\n", kPrefix,
                             identity.ServerID.c_str(), s.shared.monitors.size()));
  return true;
}

// Tries the platform first and reads the cache file only when that fetch fails. Falling back is
// still recorded as an error, in the register that the heartbeat loop drains, even when the cache
// supplies a list.
void loadInitialTasks(const config::Config& config, const StartupEnv& env, Startup& s) {
  const httputil::Identity id = s.shared.identity.Get();
  auto fetched = fetchTasks(config.PlatformURL, id.ServerID, id.SessionToken, env.transport);
  if (fetched) {
    const size_t count = installTasks(*fetched, s.shared.monitors, s.shared.monitors_mu,
                                      s.shared.maintenance, env.tasks_cache_path);
    base::Stdout(
        base::Sprintf("%sloaded initial tasks from network: %zu monitors\n", kPrefix, count));
    return;
  }
  auto cached = tasks::Load(env.tasks_cache_path);
  if (!cached) {
    base::Stdout(std::string(kPrefix) + "WARNING: no tasks available (no network, no cache)\n");
    auto error = base::Error::Wrap("startup tasks fetch failed: %w", fetched.error());
    s.shared.last_error->Set(&error);
    return;
  }
  // The file must hold exactly one JSON value; one that does not decode is passed over
  // silently, as the next successful poll replaces it.
  auto json = base::ParseJson(*cached);
  if (!json) return;
  auto tasks = DecodeTasksResponse(*json);
  if (!tasks) return;
  NameMonitorsByKey(*tasks);
  for (auto& monitor : MonitorList(*tasks)) s.shared.monitors.push_back(std::move(monitor));
  base::Stdout(base::Sprintf("%sloaded initial tasks from cache: %zu monitors\n", kPrefix,
                             s.shared.monitors.size()));
  auto error = base::Error::Wrap("startup tasks fetch failed; using cache: %w", fetched.error());
  s.shared.last_error->Set(&error);
}

void openSpool(const config::Config& config, const StartupEnv& env, Startup& s) {
  // Leaves s.spool null, which is also the state after a failed open; the reporter loop is then
  // given a null spool pointer.
  if (env.spool_dir.empty() || config.SpoolMaxBytes == 0) return;
  auto spool = spool::Spool::Open(env.spool_dir, config.SpoolMaxBytes);
  if (!spool) {
    base::Stderr("WARNING: evidence spool unavailable, evidence that cannot be sent is lost: " +
                 spool.error().message() + "\n");
    return;
  }
  s.spool = std::make_unique<spool::Spool>(std::move(*spool));
  if (s.spool->Count() > 0) {
    base::Stdout(base::Sprintf("%sevidence kept from an earlier run: %zu waiting (%lld bytes)\n",
                               kPrefix, s.spool->Count(),
                               static_cast<long long>(s.spool->Bytes())));
  }
}

}  // namespace

std::unique_ptr<Startup> RunFirstHalf(const config::Config& config, const StartupEnv& env) {
  // On the heap so that its address stays fixed: Shared holds a mutex and an atomic and cannot be
  // moved, and the loops keep pointers to it.
  auto s = std::make_unique<Startup>();
  // A kill inside an earlier save leaves its temporary file; this process is the one writer.
  config::RemoveStaleStateTemps(config.StatePath);
  tasks::RemoveStaleTemps(env.tasks_cache_path);
  auto fp = fingerprint::Compute();
  s->fingerprint = fp.Value;
  if (fp.Sources.size() < 3) {
    base::Stdout(
        base::Sprintf("%sWARNING: fingerprint degraded — only %s sources available, expected %d\n",
                      kPrefix, base::ListText(fp.Sources).c_str(), 3));
  }

  config::State identity;
  // A failed load leaves the identity empty, so the check below leads to a registration instead of
  // ending the start.
  if (auto state = config::LoadState(config.StatePath)) {
    identity = std::move(*state);
  } else {
    base::Stderr("WARNING: failed to load state: " + state.error().message() +
                 " (will re-register)\n");
  }

  // Both parts are needed: a stored ServerID without its SessionToken counts as not registered.
  if (!identity.ServerID.empty() && !identity.SessionToken.empty()) {
    base::Stdout(
        base::Sprintf("%salready registered: server_id=%s\n", kPrefix, identity.ServerID.c_str()));
  } else if (!registerHost(config, env, *s, identity)) {
    return nullptr;
  }
  // Must come before loadInitialTasks, which reads the identity back from here to make its fetch.
  s->shared.identity.Set({identity.ServerID, identity.SessionToken});
  if (env.identity_settled) env.identity_settled();

  loadInitialTasks(config, env, *s);
  openSpool(config, env, *s);
  return s;
}

// Blocks until each loop returns, so the stop signal has to be raised beforehand. Threads released
// by Detach are no longer joinable and are passed over.
Loops::~Loops() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Loops::Detach() {
  for (auto& t : threads_) t.detach();
}

// Starts one thread per loop, each body inside safe::Run with the loop's name and the common sink.
// The lambdas capture by value, so each thread has its own copy of the callbacks in `events`, and
// the caller's LoopEvents may go away once Start returns.
void Loops::Start(const config::Config& config, Startup& s, const StartupEnv& env,
                  const base::StopSignal& stop, base::Wakeup* fetch_now, const LoopEvents& events) {
  // The sink and the drain callback each hold this shared pointer, which keeps the register alive
  // for as long as a loop can use it.
  std::shared_ptr<lasterror::Register> reg = s.shared.last_error;
  safe::ErrorSink sink = [reg, also = events.error](const base::Error& e) {
    reg->Set(&e);
    if (also) also(e);
  };
  // Pointers, because [=] on a reference parameter would copy the object itself: the loops must
  // see the caller's stop signal and the one shared Startup.
  const config::Config* c = &config;
  Startup* st = &s;
  const StartupEnv* e = &env;
  const base::StopSignal* halt = &stop;
  // Shared by the two loops that use it, as detached loops may outlive this object.
  auto report_now = std::make_shared<base::Wakeup>(stop);

  threads_.emplace_back([=] {
    safe::Run("heartbeat-loop", sink, [=] {
      heartbeat::RunHeartbeat(
          c->PlatformURL, st->shared.identity, e->client_version, c->HeartbeatInterval,
          st->fingerprint, [reg] { return reg->Drain(); }, *halt, e->transport,
          [=] {
            // Evidence under the new identity goes at once, not up to an interval later.
            const bool registered = reregisterHost(*c, *e, *st);
            // Asked for only after success, when reregisterHost has already put the new identity
            // in place, so the cycle that this wakes can use it.
            if (registered) report_now->Request();
            return registered;
          },
          events.heartbeat);
    });
  });
  threads_.emplace_back([=] {
    safe::Run("reporter-loop", sink, [=] {
      // Maintenance is passed as a function, so the reporter can read the flag's current value at
      // each call; the poll loop is given the same flag.
      reporter::RunReporterWithPointer(
          c->PlatformURL, st->shared.identity, c->ReportInterval, st->shared.monitors,
          st->shared.monitors_mu, [st] { return st->shared.maintenance.load(); }, sink, *halt,
          e->transport, st->spool.get(), events.cycle, report_now.get());
    });
  });
  threads_.emplace_back([=] {
    safe::Run("polltasks-loop", sink, [=] {
      // Gets the same monitor list and mutex as the reporter, so a change to either loop's use of
      // the list must keep to that lock.
      pollTasks(c->PlatformURL, st->shared.identity, st->shared.monitors, st->shared.monitors_mu,
                st->shared.maintenance, e->tasks_cache_path, sink, *halt, e->poll_period,
                e->transport, fetch_now, events.poll);
    });
  });
}

}  // namespace tolvanic::agent
