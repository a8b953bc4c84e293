// The platform's HTTP side: the four agent endpoints, the admin fault endpoints, the dashboard
// and its JSON, served on 127.0.0.1 over HTTP or HTTPS by a cpp-httplib server.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/stop.h"
#include "devplatform/faults.h"
#include "devplatform/fleet.h"
#include "devplatform/options.h"
#include "devplatform/store.h"
#include "devplatform/taskset.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tolvanic::devplatform {

class Platform {
 public:
  explicit Platform(Options options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Loads the monitors file, binds 127.0.0.1 and starts serving on a thread of its own.
  // Fails on an unreadable monitors file, a bad certificate or key, or a port in use.
  [[nodiscard]] base::Status Start();
  // Stops serving, cutting short injected delays, and waits for the server thread. Idempotent.
  void Stop();

  // Returns the bound port (after Start).
  int port() const { return port_; }
  // Returns the base URL, like "http://127.0.0.1:8080".
  std::string url() const;

 private:
  void routes();
  // Applies a pending fault of the endpoint; returns true when the fault answered. Sets
  // `many_monitors` when the normal answer is to carry thousands of monitors instead.
  bool fault(std::string_view endpoint, const httplib::Request& req, httplib::Response& res,
             bool* many_monitors = nullptr);
  void handleRegister(const httplib::Request& req, httplib::Response& res);
  void handleTasks(const httplib::Request& req, httplib::Response& res);
  // Applies the endpoint's fault, then returns the JSON object body when its server id and
  // session token match; otherwise answers 400 or 401 and returns nothing.
  std::optional<base::Json> authenticatedBody(Kind kind, std::string_view endpoint,
                                              const httplib::Request& req, httplib::Response& res);
  // Answers 429 with Retry-After when the served rate is passed; returns whether it did.
  bool overRate(RateLimit& limit, Kind kind, httplib::Response& res);
  void handleHeartbeat(const httplib::Request& req, httplib::Response& res);
  void handleEvidence(const httplib::Request& req, httplib::Response& res);
  void handleFaults(const httplib::Request& req, httplib::Response& res);
  // The fleet's admin endpoints and record (fleet_routes.cpp).
  void fleetRoutes();
  void handleLimits(const httplib::Request& req, httplib::Response& res);

  Options options_;
  Store store_;
  TaskSource tasks_;
  FaultTable faults_;
  FleetRecord fleet_;
  RateLimit served_;         // heartbeats, evidence and task fetches per second
  RateLimit registrations_;  // registrations per second
  base::StopSignal stopping_;
  std::atomic<uint64_t> broken_replies_ = 0;  // picks among the wrong shapes
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> accept_loop_ended_ = false;
  int port_ = 0;
};

}  // namespace tolvanic::devplatform
