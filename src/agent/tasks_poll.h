// agent: the task set the platform assigns (monitors by key, maintenance switch), its fetch
// and the task poll loop that installs each reply for the reporter and the tasks cache.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/stop.h"
#include "collector/collector.h"
#include "httputil/identity.h"
#include "httputil/request.h"
#include "safe/safe.h"

namespace tolvanic::agent {

// The platform's task set; also the content of the tasks cache.
struct TasksResponse {
  std::string Role;
  // Monitors by key; absent when the reply had no "monitors" object or null there.
  std::optional<std::map<std::string, collector::MonitorConfig>> Monitors;
  bool MaintenanceActive = false;
};

// Decodes a task set. "monitors" must be an object of monitor records; a value of the
// wrong JSON type anywhere fails the whole document. Names are left as they came.
[[nodiscard]] base::Result<TasksResponse> DecodeTasksResponse(const base::Json& value);
// Returns the compact JSON of the task set: all three keys, "monitors" in key order or null.
[[nodiscard]] base::Result<std::string> EncodeTasksResponse(const TasksResponse& tasks);
// Gives every monitor without a name its key as name.
void NameMonitorsByKey(TasksResponse& tasks);
// Returns the monitors of the task set as a list (in key order; empty when absent).
std::vector<collector::MonitorConfig> MonitorList(const TasksResponse& tasks);

// Fetches the task set with GET PLATFORM/daemon/v1/tasks?server_id=ID (the id inserted as it
// is) and the bearer token, up to 4 attempts. Every monitor comes back named. Fails with the
// retry's error, "tasks fetch failed: %d %s" for any status but 200, or the decoder's error.
[[nodiscard]] base::Result<TasksResponse> fetchTasks(
    const std::string& platform_url, const std::string& server_id, const std::string& session_token,
    const httputil::Transport& transport = httputil::Transport::Default());

inline constexpr std::chrono::seconds kPollPeriod{300};

// Installs a fetched task set: replaces the monitor list (under `list_mu`), stores the
// maintenance flag and rewrites the tasks cache at cache_path (a cache that cannot be written
// goes unnoticed). Returns the number of monitors installed.
size_t installTasks(const TasksResponse& tasks, std::vector<collector::MonitorConfig>& list,
                    std::mutex& list_mu, std::atomic<bool>& maintenance,
                    const std::string& cache_path);

// Polls the task set every period until the stop signal, with the identity in use at each
// poll. A successful fetch is installed (installTasks) and prints "monitors updated"; a
// failed one hands "tasks poll: %v" to the sink and changes nothing. A request on `fetch_now`
// (bound to `stop`; null for none) polls at once, between the ticks. `done` (none: nothing) is
// called after every poll. A period <= 0 throws std::invalid_argument as the loop starts.
void pollTasks(const std::string& platform_url, const httputil::SharedIdentity& identity,
               std::vector<collector::MonitorConfig>& list, std::mutex& list_mu,
               std::atomic<bool>& maintenance, const std::string& cache_path,
               const safe::ErrorSink& sink, const base::StopSignal& stop,
               std::chrono::steady_clock::duration period = kPollPeriod,
               const httputil::Transport& transport = httputil::Transport::Default(),
               base::Wakeup* fetch_now = nullptr, const std::function<void()>& done = nullptr);

}  // namespace tolvanic::agent
