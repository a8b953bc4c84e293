/*
 * Runs the built-in CPU, memory and disk checks together with the configured monitors as tasks,
 * and gathers their results in one list guarded by a mutex. RunAll supplies the real dispatcher to
 * runAll, which starts the tasks, waits for them and only then moves the list out. For a
 * configured monitor, ResultLabel decides whether there is anything to run, and dispatchMonitor
 * fills in defaults and picks the check. An exception from a check turns into an error result. The
 * remaining functions turn configurations, results and alerts into JSON and read configurations
 * back.
 */
#include "collector/collector.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/text.h"
#include "collector/collector_internal.h"
#include "collector/task_group.h"

namespace tolvanic::collector {
namespace {

// Writes a present list: [] when empty, never null.
template <class T>
void listMember(base::JsonWriter& w, std::string_view key, const std::vector<T>& items,
                void (*write)(base::JsonWriter&, const T&)) {
  // Both array calls run even for an empty vector, which is what yields [] in the output.
  w.Key(key);
  w.BeginArray();
  for (const auto& item : items) write(w, item);
  w.EndArray();
}

// Returns what a fault thrown by a check says, for that check's error result.
std::string faultReason() {
  try {
    // Rethrows the exception being handled so the handlers below can sort it by type. Call this
    // only from inside a catch block: with no active exception, a bare throw terminates the
    // process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "check ended with an exception of unknown type";
  }
}

// The run's result list under its lock.
class Collection {
 public:
  void append(MonitorResult result) {
    std::lock_guard lock(mu_);
    result_.Monitors.push_back(std::move(result));
  }
  // Runs one check. A fault it throws becomes that check's own error result (named and
  // valued by `on_fault`), so one bad check never costs the run's other results.
  void run(const std::function<std::optional<MonitorResult>()>& check,
           const std::function<MonitorResult(std::string)>& on_fault) {
    // The check runs without the lock, which append takes only for the push, so a slow check does
    // not hold up the others. A check that returns nullopt adds no entry.
    std::optional<MonitorResult> result;
    try {
      result = check();
    } catch (...) {
      result = on_fault(faultReason());
    }
    if (result) append(std::move(*result));
  }
  CollectorResult finish() {
    std::lock_guard lock(mu_);
    // Moves the list out, so call this once, after the last append.
    return std::move(result_);
  }

 private:
  std::mutex mu_;
  CollectorResult result_;
};

}  // namespace

std::chrono::milliseconds timeLimit(int64_t seconds, int64_t fallback) {
  // Ten years: far beyond any useful limit, far below where the clock arithmetic overflows.
  constexpr int64_t kMaxSeconds = int64_t{10} * 366 * 24 * 3600;
  // Zero and negative seconds select the fallback, and the cap applies to whichever value was
  // chosen. timeLimit(0, 5) gives 5000 ms.
  return std::chrono::seconds(std::min(seconds > 0 ? seconds : fallback, kMaxSeconds));
}

MonitorResult newResult(std::string monitor, std::string_view status, ResultValue value,
                        std::string error) {
  auto now = std::chrono::system_clock::now();
  return MonitorResult{
      .Monitor = std::move(monitor),
      .Status = std::string(status),
      .Timestamp = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count(),
      .Value = std::move(value),
      .Error = std::move(error),
  };
}

MonitorResult metricErrorResult(std::string monitor, const base::Error& error) {
  return newResult(std::move(monitor), kStatusError, int64_t{0}, error.message());
}

// The keys here must stay the same as those in DecodeMonitorConfig, or a written configuration
// would not read back. Several differ from the field names, such as expect_status for Expect and
// window_lines for Window.
void WriteMonitorConfig(base::JsonWriter& w, const MonitorConfig& m) {
  w.BeginObject();
  w.Member("type", m.Type);
  w.MemberUnlessEmpty("name", m.Name);
  w.MemberUnlessEmpty("port", m.Port);
  w.MemberUnlessEmpty("protocol", m.Protocol);
  w.MemberUnlessEmpty("mount", m.Mount);
  w.MemberUnlessEmpty("threshold", m.Threshold);
  w.MemberUnlessEmpty("min_count", m.MinCount);
  w.MemberUnlessEmpty("url", m.URL);
  w.MemberUnlessEmpty("expect_status", m.Expect);
  w.MemberUnlessEmpty("expect_exit", m.ExpectExit);
  w.MemberUnlessEmpty("timeout_seconds", m.Timeout);
  w.MemberUnlessEmpty("path", m.Path);
  w.MemberUnlessEmpty("pattern", m.Pattern);
  w.MemberUnlessEmpty("window_lines", m.Window);
  w.MemberUnlessEmpty("command", m.Command);
  w.MemberUnlessEmpty("critical", m.Critical);
  w.MemberUnlessEmpty("signature", m.Signature);
  w.EndObject();
}

void WriteMonitorResult(base::JsonWriter& w, const MonitorResult& r) {
  w.BeginObject();
  w.Member("monitor", r.Monitor);
  w.Member("status", r.Status);
  w.Member("timestamp", r.Timestamp);
  w.Key("value");
  // The value is a JSON string or a JSON number, depending on which alternative the variant holds,
  // so readers of the output must accept both.
  if (const auto* text = std::get_if<std::string>(&r.Value)) {
    w.String(*text);
  } else {
    w.Int(std::get<int64_t>(r.Value));
  }
  w.MemberUnlessEmpty("error", r.Error);
  w.EndObject();
}

void WriteAlert(base::JsonWriter& w, const Alert& a) {
  w.BeginObject();
  w.Member("monitor", a.Monitor);
  w.Member("incident_type", a.IncidentType);
  w.Member("severity", a.Severity);
  w.Member("evidence", a.Evidence);
  w.EndObject();
}

void WriteCollectorResult(base::JsonWriter& w, const CollectorResult& result) {
  w.BeginObject();
  WriteResultMembers(w, result.Monitors, result.Alerts);
  w.EndObject();
}

// Writes members only, without the braces, so the caller must have an object open. That lets the
// two lists sit beside other members in a larger object.
void WriteResultMembers(base::JsonWriter& w, const std::vector<MonitorResult>& monitors,
                        const std::vector<Alert>& alerts) {
  listMember(w, "monitors", monitors, WriteMonitorResult);
  listMember(w, "alerts", alerts, WriteAlert);
}

base::Status DecodeMonitorConfig(const base::Json& value, MonitorConfig& out) {
  base::FieldReader r(value);
  r.Text("type", out.Type);
  r.Text("name", out.Name);
  r.Int("port", out.Port);
  r.Text("protocol", out.Protocol);
  r.Text("mount", out.Mount);
  r.Int("threshold", out.Threshold);
  r.Int("min_count", out.MinCount);
  r.Text("url", out.URL);
  r.Int("expect_status", out.Expect);
  r.Int("expect_exit", out.ExpectExit);
  r.Int("timeout_seconds", out.Timeout);
  r.Text("path", out.Path);
  r.Text("pattern", out.Pattern);
  r.Int("window_lines", out.Window);
  r.Text("command", out.Command);
  r.Bool("critical", out.Critical);
  r.Text("signature", out.Signature);
  return r.status();
}

base::Status DecodeMonitorConfigs(const base::Json& value, std::vector<MonitorConfig>& out) {
  out.clear();
  // Null counts as an empty list and succeeds; out has already been cleared, so no earlier entries
  // remain.
  if (value.is_null()) return {};
  if (!value.is_array()) {
    return base::Fail("json: cannot unmarshal " + base::JsonTypeName(value) +
                      " into a list of monitors");
  }
  base::Status status;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto decoded = DecodeMonitorConfig(element, out.emplace_back());
    // Keeps the first failure but goes on decoding. A failed element keeps its place in out with
    // whatever was decoded, so out has one entry per array element even when the status is an
    // error.
    if (!decoded && status) status = std::move(decoded);
  }
  return status;
}

// Returns the name a monitor's result goes by, or nullopt when the type is unknown or a field it
// needs is missing. Port 443 gives "port:443", while port 0 gives nullopt. Both docker types share
// the "docker:" prefix, so the two checks of one container have the same label.
std::optional<std::string> ResultLabel(const MonitorConfig& m) {
  const std::string& t = m.Type;
  if (t == "disk" && !m.Mount.empty()) return "disk:" + m.Mount;
  if (t == "port" && m.Port > 0) return base::Sprintf("port:%lld", (long long)m.Port);
  if (t == "process" && !m.Name.empty()) return "process:" + m.Name;
  if (t == "service" && !m.Name.empty()) return "service:" + m.Name;
  if ((t == "docker" || t == "docker_health") && !m.Name.empty()) return "docker:" + m.Name;
  if (t == "url" && !m.URL.empty()) return "url:" + m.URL;
  if (t == "log" && !m.Path.empty() && !m.Pattern.empty()) return "log:" + m.Path;
  if (t == "custom" && !m.Command.empty()) return "custom:" + m.Command;
  return std::nullopt;
}

std::optional<MonitorResult> dispatchMonitor(const MonitorConfig& m,
                                             const std::string& session_token) {
  // The label decides which monitors a check runs at all.
  if (!ResultLabel(m)) return std::nullopt;
  // Zero and negative numbers count as unset: a disk threshold of 0 becomes 90, while 75 stays 75.
  auto orDefault = [](int64_t value, int64_t fallback) { return value > 0 ? value : fallback; };
  const std::string& t = m.Type;
  if (t == "disk") return CheckDiskMount(m.Mount, orDefault(m.Threshold, 90));
  if (t == "port") return CheckPort(m.Port, m.Protocol, orDefault(m.Timeout, 5));
  if (t == "process") return CheckProcess(m.Name, orDefault(m.MinCount, 1));
  if (t == "service") return CheckService(m.Name);
  // For this type, Command holds the wanted container state instead of a command to run.
  if (t == "docker") return CheckDocker(m.Name, m.Command.empty() ? "running" : m.Command);
  if (t == "docker_health") return CheckDocker(m.Name, "healthy");
  if (t == "url") return CheckURL(m.URL, orDefault(m.Expect, 200), orDefault(m.Timeout, 5));
  if (t == "log") return CheckLog(m.Path, m.Pattern, orDefault(m.Window, 100));
  // Only "custom" can get here, because ResultLabel has turned away unknown types. A new type
  // needs a branch in both functions; with a label alone it would fall through to this call.
  // ExpectExit gets no default, since 0 is an ordinary exit code to expect.
  return CheckCustom(m.Command, m.ExpectExit, orDefault(m.Timeout, 30), session_token, m.Signature);
}

MonitorResult faultResult(const MonitorConfig& m, std::string reason) {
  // A monitor without a label can still reach this through another dispatcher, so the bare type
  // serves as its name.
  std::string label = ResultLabel(m).value_or(m.Type);
  // The disk check's error results carry the number 0, like the built-in metric checks.
  if (m.Type == "disk") {
    return newResult(std::move(label), kStatusError, int64_t{0}, std::move(reason));
  }
  return newResult(std::move(label), kStatusError, std::string(), std::move(reason));
}

CollectorResult runAll(const std::vector<MonitorConfig>& monitors, const std::string& session_token,
                       const DispatchFunc& dispatch) {
  Collection collection;
  {
    // Declared after the collection, so every thread is joined before the collection goes.
    TaskGroup tasks;
    // The task takes its own name and a plain function pointer, because the parameters of this
    // lambda are gone by the time the task may run. Only the collection is shared by reference.
    auto builtIn = [&](std::string name, MonitorResult (*check)()) {
      tasks.Start([&collection, name = std::move(name), check] {
        collection.run(check, [&](std::string reason) {
          return newResult(name, kStatusError, int64_t{0}, std::move(reason));
        });
      });
    };
    builtIn("cpu", [] { return checkCPU(); });
    builtIn("memory", [] { return checkMemory(); });
    builtIn("disk", [] { return checkDisk(); });
    // Results are appended as checks finish, so their order need not follow the order of the
    // monitors.
    for (const MonitorConfig& monitor : monitors) {
      // Each task owns its copy of the record; the token and dispatch outlive every task.
      tasks.Start([&collection, monitor, &session_token, &dispatch] {
        collection.run([&] { return dispatch(monitor, session_token); },
                       [&](std::string reason) { return faultResult(monitor, std::move(reason)); });
      });
    }
    // Waits for the tasks before finish() moves the list out; a task appending later would lose
    // its result.
    tasks.Wait();
  }
  return collection.finish();
}

CollectorResult RunAll(const std::vector<MonitorConfig>& monitors,
                       const std::string& session_token) {
  // The tasks hold references to the token and the dispatcher, which stay valid because runAll
  // joins them before it returns.
  return runAll(monitors, session_token, dispatchMonitor);
}

}  // namespace tolvanic::collector
