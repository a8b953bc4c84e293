// agent: what the service manager is told while the agent runs: readiness once the identity
// is settled, a status line after each reporter cycle and heartbeat, and watchdog pings
// while every loop makes progress.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/service_status.h"
#include "agent/startup.h"
#include "agent/watchdog.h"
#include "base/stop.h"
#include "config/config.h"

namespace tolvanic::agent {

// The service manager's requests, from NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
struct ServiceManager {
  std::string notify_socket;                   // empty: not run by a service manager
  std::optional<Clock::duration> ping_period;  // nullopt: no watchdog
};

// Reads the service manager's variables and removes them from the environment, so the
// commands the checks run do not inherit them (the manager would take their messages for
// the agent's). Call it while this is the only thread.
ServiceManager TakeServiceManager();

// Returns the loops as the watchdog knows them, in the order of the kHeartbeatLoop,
// kReporterLoop and kPollLoop indexes, each allowed its period plus the longest a live round
// of it takes (every exchange is bounded, see the .cpp).
std::vector<LoopProgress::Loop> WatchedLoops(const config::Config& config,
                                             Clock::duration poll_period);
inline constexpr size_t kHeartbeatLoop = 0;
inline constexpr size_t kReporterLoop = 1;
inline constexpr size_t kPollLoop = 2;

// Tells the service manager how the agent is doing. Made when the identity is settled: it
// says READY=1 then and, with a watchdog, starts the thread that pings it.
class Supervision {
 public:
  Supervision(ServiceManager manager, std::vector<LoopProgress::Loop> loops);
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;
  // Stops and joins the pinging thread.
  ~Supervision();

  // Returns the callbacks through which the loops report their rounds; they record the
  // progress and send the status line. The object must outlive the loops.
  LoopEvents Events();

 private:
  // Sends the datagram; warns once per kind when it cannot be sent.
  void notify(const std::string& state, std::atomic<bool>& warned, const char* what);
  void sendStatus();
  void pingWhileAlive();

  ServiceManager manager_;
  LoopProgress progress_;
  StatusBoard board_;
  std::atomic<bool> status_warned_{false};
  std::atomic<bool> ping_warned_{false};
  base::StopSignal stop_;
  std::thread pinger_;
};

}  // namespace tolvanic::agent
