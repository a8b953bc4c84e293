/*
 * Turns the monitors file into a TaskSet and the TaskSet into reply JSON. TaskSource caches the
 * parsed file: Current compares a stat stamp with the one last seen and goes through reload and
 * ParseTaskSet only when they differ. The reply builders hold no state; SignedMonitor runs for
 * each monitor on each reply, because the signature depends on the session token.
 */
#include "devplatform/taskset.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/out.h"
#include "base/text.h"
#include "collector/collector.h"
#include "devplatform/signing.h"

namespace tolvanic::devplatform {

base::Result<TaskSet> ParseTaskSet(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& doc = *parsed;
  if (!doc.is_object()) return base::Fail("the task set must be a JSON object");
  TaskSet tasks;
  // A null field counts as absent and keeps its default; the same holds for the two fields below.
  if (auto it = doc.find("role"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("\"role\" must be a string");
    tasks.Role = it->get<std::string>();
  }
  if (auto it = doc.find("monitors"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("\"monitors\" must be an object");
    for (const auto& [key, monitor] : it->items()) {
      if (!monitor.is_object()) {
        return base::Fail(base::Sprintf("monitor %s must be an object", base::Quote(key).c_str()));
      }
    }
    tasks.Monitors = *it;
  }
  if (auto it = doc.find("maintenance_active"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("\"maintenance_active\" must be true or false");
    tasks.MaintenanceActive = it->get<bool>();
  }
  return tasks;
}

base::Json SignedMonitor(const base::Json& monitor, std::string_view session_token) {
  // Read the fields the way the agent does (exact key, else any letter case), so the signed
  // command is the one the agent will run.
  std::string type, command, signature;
  base::FieldReader reader(monitor);
  reader.Text("type", type);
  reader.Text("command", command);
  reader.Text("signature", signature);
  // Only an unsigned custom monitor with a command gets a signature; one that the file already
  // carries goes out unchanged.
  if (type != "custom" || command.empty() || !signature.empty()) return monitor;
  base::Json signed_monitor = monitor;
  signed_monitor["signature"] = HmacSha256Hex(session_token, command);
  return signed_monitor;
}

base::Json TasksReply(const TaskSet& tasks, std::string_view session_token) {
  base::Json monitors = base::Json::object();
  for (const auto& [key, monitor] : tasks.Monitors.items()) {
    monitors[key] = SignedMonitor(monitor, session_token);
  }
  base::Json reply = base::Json::object();
  reply["role"] = tasks.Role;
  reply["monitors"] = std::move(monitors);
  reply["maintenance_active"] = tasks.MaintenanceActive;
  return reply;
}

base::Json MonitorList(const TaskSet& tasks, std::string_view session_token) {
  base::Json list = base::Json::array();
  for (const auto& [key, monitor] : tasks.Monitors.items()) {
    base::Json named = SignedMonitor(monitor, session_token);
    std::string name;
    base::FieldReader(named).Text("name", name);
    // The array drops the object's keys, so a nameless monitor takes its key as name.
    if (name.empty()) named["name"] = key;
    list.push_back(std::move(named));
  }
  return list;
}

base::Json ResultNames(const TaskSet& tasks) {
  base::Json names = base::Json::object();
  for (const auto& [key, monitor] : tasks.Monitors.items()) {
    collector::MonitorConfig config;
    // A field of the wrong type stays empty, as it does in the agent.
    (void)collector::DecodeMonitorConfig(monitor, config);
    if (config.Name.empty()) config.Name = key;
    // Labels can collide, so each maps to an array of keys: push_back turns the null that []
    // creates into one. A monitor without a label is left out.
    if (auto label = collector::ResultLabel(config)) names[*label].push_back(key);
  }
  return names;
}

base::Status TaskSource::Load() {
  std::lock_guard lock(mu_);
  return reload(stamp());
}

TaskSet TaskSource::Current() {
  std::lock_guard lock(mu_);
  const Stamp now = stamp();
  if (!(now == seen_)) {
    // reload replaces current_ only after a full parse, so after a failure the set returned below
    // is still the previous one.
    if (auto loaded = reload(now); !loaded) {
      base::Stdout(base::Sprintf("[devplatform] %s; keeping the previous task set\n",
                                 loaded.error().message().c_str()));
    }
  }
  return current_;
}

TaskSource::Stamp TaskSource::stamp() const {
  Stamp s;
  struct stat st {};
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = st.st_size;
  s.inode = st.st_ino;
  // Nanoseconds can tell apart two writes within a second: 2 s and 5 ns give 2000000005. Size and
  // inode help catch a replacement that kept the time.
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

// Expects mu_ held and a stamp taken before the read: a write between the two changes the next
// stamp and leads to another load.
base::Status TaskSource::reload(const Stamp& now) {
  // Remember the stamp even on failure, so a broken file is reported once, not per request.
  seen_ = now;
  if (!now.exists) {
    // A missing file is no error but a default task set, so deleting the file withdraws its
    // monitors.
    current_ = TaskSet{};
    return {};
  }
  auto text = base::ReadFile(path_);
  if (!text) return base::Fail(base::Error::Wrap("monitors file: %w", text.error()));
  auto parsed = ParseTaskSet(*text);
  if (!parsed) {
    return base::Fail(
        base::Error("monitors file " + path_ + ": " + parsed.error().message(), parsed.error()));
  }
  current_ = std::move(*parsed);
  base::Stdout(base::Sprintf(
      "[devplatform] monitors file %s loaded: %zu monitors, maintenance=%s\n", path_.c_str(),
      current_.Monitors.size(), current_.MaintenanceActive ? "true" : "false"));
  return {};
}

}  // namespace tolvanic::devplatform
