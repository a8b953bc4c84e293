// agent: the start-up sequence. The first half (on the main thread, before the signals are
// taken) establishes the fingerprint, the server identity and the initial monitor list; the
// second half starts the heartbeat, reporter and task poll loops under their guards.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "collector/collector.h"
#include "config/config.h"
#include "heartbeat/heartbeat.h"
#include "httputil/identity.h"
#include "httputil/request.h"
#include "lasterror/lasterror.h"
#include "reporter/reporter.h"
#include "safe/safe.h"
#include "spool/spool.h"

namespace tolvanic::agent {

// What the loops share, created by the first half and living until the process ends.
struct Shared {
  std::vector<collector::MonitorConfig> monitors;
  std::mutex monitors_mu;  // held only to swap or copy `monitors`
  std::atomic<bool> maintenance{false};
  std::shared_ptr<lasterror::Register> last_error = lasterror::New();
  // The server identity in use; replaced when the agent registers again.
  httputil::SharedIdentity identity;
};

// The outcome of the first half: fingerprint and the shared objects.
struct Startup {
  std::string fingerprint;
  Shared shared;
  std::unique_ptr<spool::Spool> spool;  // evidence kept while undelivered; null when off
};

// Where the start-up sequence reads and writes and how it reaches the platform.
struct StartupEnv {
  std::string tasks_cache_path;
  std::string client_version;
  httputil::Transport transport = httputil::Transport::Default();
  std::chrono::steady_clock::duration poll_period = std::chrono::seconds(300);
  // Where undelivered evidence is kept; empty runs without a spool.
  std::string spool_dir{};
  // Called once the server identity is settled (loaded or registered), before the initial
  // task fetch; none: nothing.
  std::function<void()> identity_settled{};
};

// What the loops tell as they go, each on its own loop's thread; empty members are skipped.
struct LoopEvents {
  heartbeat::HeartbeatDone heartbeat{};  // after every heartbeat
  reporter::CycleDone cycle{};           // after every reporter cycle
  std::function<void()> poll{};          // after every task poll
  safe::ErrorSink error{};               // every error the loops record, as well
};

// Runs the first half: fingerprint (warning when degraded), state file, registration when no
// complete identity is stored (saved to the state file), then the initial monitor list from
// the platform or else the tasks cache, and the evidence spool (a warning when it cannot be
// opened: the agent then runs without it). Prints its progress lines. Returns nullptr after
// printing "ERROR: registration failed: %v" when registration fails (the caller exits 1).
std::unique_ptr<Startup> RunFirstHalf(const config::Config& config, const StartupEnv& env);

// The three loop threads. Destroying the object raises nothing: the owner raises the stop
// signal first (or ends the process); the destructor then joins the threads.
class Loops {
 public:
  Loops() = default;
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;
  ~Loops();

  // Starts "heartbeat-loop", "reporter-loop" and "polltasks-loop", in this order, each under
  // the panic guard with the last-error register's Set as sink; the heartbeat loop registers
  // again when the platform keeps refusing the identity (reregisterHost), and the reporter
  // then runs a cycle at once. A request on
  // `fetch_now` (bound to `stop`; null for none) makes the task poll fetch at once. `startup`,
  // `config`, `env`, `stop` and `fetch_now` must outlive the loops. The loops report their
  // rounds and errors through `events`.
  void Start(const config::Config& config, Startup& startup, const StartupEnv& env,
             const base::StopSignal& stop, base::Wakeup* fetch_now = nullptr,
             const LoopEvents& events = {});
  // Lets the threads go: the process will end with them still running, never joined.
  void Detach();

 private:
  std::vector<std::thread> threads_;
};

}  // namespace tolvanic::agent
