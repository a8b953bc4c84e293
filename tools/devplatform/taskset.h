// The task sets the platform hands out: read from the monitors file (the tasks reply form),
// re-read when the file changes, and signed per server (custom commands get an HMAC keyed by
// the asking server's session token).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tolvanic::devplatform {

// One task set as the monitors file gives it.
struct TaskSet {
  std::string Role = "dev";
  base::Json Monitors = base::Json::object();  // monitor key -> monitor object
  bool MaintenanceActive = false;
};

// Parses a monitors file: one JSON object with "role" (text), "monitors" (object of monitor
// objects) and "maintenance_active" (boolean), each optional. Fails on any other shape.
[[nodiscard]] base::Result<TaskSet> ParseTaskSet(std::string_view text);

// Returns the monitor with every custom command signed with `session_token`. A custom monitor
// that already carries a signature keeps it unchanged, so a stale or tampered signature can be
// served on purpose.
base::Json SignedMonitor(const base::Json& monitor, std::string_view session_token);

// Returns the tasks reply for one server: {"role", "monitors", "maintenance_active"}.
base::Json TasksReply(const TaskSet& tasks, std::string_view session_token);

// Returns the monitors as the list the registration reply carries, each named by its key
// when it has no name of its own, signed for the server.
base::Json MonitorList(const TaskSet& tasks, std::string_view session_token);

// Returns, for each result label the agent gives a monitor of the set ("custom:uname -sr"),
// the keys of the monitors whose results carry it, in key order: {"label": ["key", ...]}.
// Decoded as the agent decodes them, each named by its key when it has no name of its own;
// a monitor no check runs has no label and is left out.
base::Json ResultNames(const TaskSet& tasks);

// The monitors file, re-read whenever its size, modification time or inode changes. A file
// that does not exist gives the empty task set until it appears. Thread-safe.
class TaskSource {
 public:
  // An empty path serves the empty task set forever.
  explicit TaskSource(std::string path) : path_(std::move(path)) {}

  // Reads the file now. Fails when it exists but cannot be read or parsed.
  [[nodiscard]] base::Status Load();

  // Returns the current task set. When the changed file does not parse, the previous set
  // stays and the error is printed once per change.
  TaskSet Current();

  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    bool exists = false;
    off_t size = 0;
    ino_t inode = 0;
    long long mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const;
  base::Status reload(const Stamp& now);

  std::string path_;
  std::mutex mu_;
  Stamp seen_;
  TaskSet current_;
};

}  // namespace tolvanic::devplatform
