/*
 * Turns the platform's task set JSON into monitor records and keeps the running agent's copy
 * current. A round of the poll loop reads the identity, fetches and decodes a reply, and on
 * success swaps in the new monitor list under its mutex, stores the maintenance flag and writes
 * the set out as JSON for the cache. A failed round leaves all of these as they were. The encoder
 * and decoder share the same keys, so a change to one needs the other.
 */
#include "agent/tasks_poll.h"

#include "base/out.h"
#include "base/text.h"
#include "tasks/cache.h"

namespace tolvanic::agent {

base::Result<TasksResponse> DecodeTasksResponse(const base::Json& value) {
  TasksResponse tasks;
  base::FieldReader reader(value);
  reader.Text("role", tasks.Role);
  if (const base::Json* monitors = reader.Find("monitors")) {
    if (!monitors->is_object()) {
      reader.Fail(base::Error("json: cannot unmarshal " + base::JsonTypeName(*monitors) +
                              " into field monitors of type object"));
    } else {
      auto& map = tasks.Monitors.emplace();
      for (auto it = monitors->begin(); it != monitors->end(); ++it) {
        // A key given twice: the later record replaces the earlier one whole.
        collector::MonitorConfig monitor;
        if (auto st = collector::DecodeMonitorConfig(it.value(), monitor); !st) {
          reader.Fail(st.error());
        }
        map[it.key()] = std::move(monitor);
      }
    }
  }
  reader.Bool("maintenance_active", tasks.MaintenanceActive);
  // Failures inside the monitors are only handed to the reader while decoding goes on; this one
  // check rejects the set, so a partly filled one is not returned.
  if (!reader.status()) return base::Fail(reader.status().error());
  return tasks;
}

base::Result<std::string> EncodeTasksResponse(const TasksResponse& tasks) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("role", tasks.Role);
  w.Key("monitors");
  if (tasks.Monitors) {
    w.BeginObject();
    for (const auto& [key, monitor] : *tasks.Monitors) {
      w.Key(key);
      collector::WriteMonitorConfig(w, monitor);
    }
    w.EndObject();
  } else {
    // Null decodes back to an absent map, while an empty map is written as {} and stays present.
    w.Null();
  }
  w.Member("maintenance_active", tasks.MaintenanceActive);
  w.EndObject();
  return w.Finish();
}

void NameMonitorsByKey(TasksResponse& tasks) {
  if (!tasks.Monitors) return;
  for (auto& [key, monitor] : *tasks.Monitors) {
    if (monitor.Name.empty()) monitor.Name = key;
  }
}

std::vector<collector::MonitorConfig> MonitorList(const TasksResponse& tasks) {
  std::vector<collector::MonitorConfig> list;
  if (!tasks.Monitors) return list;
  list.reserve(tasks.Monitors->size());
  // Copies, since installTasks still encodes the same task set afterwards.
  for (const auto& [key, monitor] : *tasks.Monitors) list.push_back(monitor);
  return list;
}

namespace {

// Decodes a task set reply, freeing its body once parsed: the body and the parsed tree of a
// large reply are never both held while the records are made. The tree goes on return.
base::Result<TasksResponse> decodeTasksReply(sys::HttpResponse response) {
  if (response.status != 200) {
    return base::Fail(httputil::StatusError("tasks fetch failed", response));
  }
  auto body = httputil::ReplyBody(response);
  if (!body) return base::Fail(std::move(body.error()));
  auto json = base::ParseJsonStream(*body);
  // Swapping with a temporary frees the buffer now; clear() could keep its capacity.
  std::string().swap(response.body);
  if (!json) return base::Fail(std::move(json.error()));
  auto tasks = DecodeTasksResponse(*json);
  // Names are filled in before the set is installed, so the list and the cache both carry them.
  if (tasks) NameMonitorsByKey(*tasks);
  return tasks;
}

}  // namespace

base::Result<TasksResponse> fetchTasks(const std::string& platform_url,
                                       const std::string& server_id,
                                       const std::string& session_token,
                                       const httputil::Transport& transport) {
  const std::string url = httputil::PlatformURL(platform_url, "tasks?server_id=" + server_id);
  // Capturing by reference holds because the decoded value is this function's result, so the
  // exchange is over before url goes away.
  auto build = [&]() -> base::Result<sys::HttpRequest> {
    auto request = httputil::NewRequest("GET", url);
    if (request) {
      request->headers.emplace_back("Authorization", "Bearer " + session_token);
      request->body_cap = httputil::kReplyCap;
      request->error_body_cap = httputil::kErrorBodyCap;
    }
    return request;
  };
  return httputil::ExchangeAndDecode(
      transport,
      [&](sys::HttpClient& client) {
        return httputil::DoWithRetry(client, build, 4, transport.sleep, nullptr,
                                     transport.reach.get());
      },
      decodeTasksReply);
}

size_t installTasks(const TasksResponse& tasks, std::vector<collector::MonitorConfig>& list,
                    std::mutex& list_mu, std::atomic<bool>& maintenance,
                    const std::string& cache_path) {
  // Built before the lock is taken, so readers of the list wait only for a swap.
  auto fresh = MonitorList(tasks);
  // Counted now, since after the swap fresh holds the list that was replaced.
  const size_t count = fresh.size();
  {
    std::lock_guard lock(list_mu);
    list.swap(fresh);
  }
  maintenance.store(tasks.MaintenanceActive);
  if (auto data = EncodeTasksResponse(tasks)) (void)tasks::Save(cache_path, *data);
  // The list replaced goes back to the system when it was large, so a task set that shrinks
  // gives its memory back.
  const size_t replaced_bytes = fresh.size() * sizeof(collector::MonitorConfig);
  // The old records are destroyed here, outside the lock. The size taken above counts the records
  // themselves, not the heap memory they own.
  std::vector<collector::MonitorConfig>().swap(fresh);
  httputil::ReleaseAfterReply(replaced_bytes);
  return count;
}

void pollTasks(const std::string& platform_url, const httputil::SharedIdentity& identity,
               std::vector<collector::MonitorConfig>& list, std::mutex& list_mu,
               std::atomic<bool>& maintenance, const std::string& cache_path,
               const safe::ErrorSink& sink, const base::StopSignal& stop,
               std::chrono::steady_clock::duration period, const httputil::Transport& transport,
               base::Wakeup* fetch_now, const std::function<void()>& done) {
  base::Ticker ticker(period);
  // Waits before fetching, so the first poll comes with a tick or a request. When fetch_now is
  // given, stop ends the loop only through it, hence the need to bind the two.
  while (fetch_now ? ticker.Wait(*fetch_now) : ticker.Wait(stop)) {
    // Read anew each round, so a replaced identity is used from the next poll on.
    const httputil::Identity id = identity.Get();
    auto tasks = fetchTasks(platform_url, id.ServerID, id.SessionToken, transport);
    if (tasks) {
      const size_t count = installTasks(*tasks, list, list_mu, maintenance, cache_path);
      base::Stdout(
          base::Sprintf("[tolvanic-client] monitors updated: %zu configured (maintenance=%s)\n",
                        count, tasks->MaintenanceActive ? "true" : "false"));
    } else if (sink) {
      sink(base::Error::Wrap("tasks poll: %w", tasks.error()));
    }
    // Called after a failed fetch too: it marks a finished round, not a successful one.
    if (done) done();
  }
}

}  // namespace tolvanic::agent
