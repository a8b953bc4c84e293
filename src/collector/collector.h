// collector: the monitor records and their JSON forms, the host metric readers, every check
// the agent runs, and RunAll, the concurrent collection run. Checks never fail as functions:
// each returns exactly one MonitorResult and reports trouble in its status, value and error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sys/host_root.h"

namespace tolvanic::collector {

// The four status words a result can carry.
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusWarning = "warning";
inline constexpr std::string_view kStatusCritical = "critical";
inline constexpr std::string_view kStatusError = "error";

// One monitor as the platform configures it: a check type and its parameters. Which fields a
// type reads, and the defaults for values <= 0, belong to RunAll's dispatch.
struct MonitorConfig {
  std::string Type{};
  std::string Name{};
  int64_t Port = 0;
  std::string Protocol{};
  std::string Mount{};
  int64_t Threshold = 0;
  int64_t MinCount = 0;
  std::string URL{};
  int64_t Expect = 0;
  int64_t ExpectExit = 0;
  int64_t Timeout = 0;
  std::string Path{};
  std::string Pattern{};
  int64_t Window = 0;
  std::string Command{};
  bool Critical = false;
  std::string Signature{};

  bool operator==(const MonitorConfig&) const = default;
};

// A result's value: a text, or the integer 0 in the error results of the metric checks.
using ResultValue = std::variant<std::string, int64_t>;

// The outcome of one check.
struct MonitorResult {
  std::string Monitor{};
  std::string Status{};
  int64_t Timestamp = 0;  // whole Unix seconds, read when the result was built
  ResultValue Value{};
  std::string Error{};  // empty: no "error" key

  bool operator==(const MonitorResult&) const = default;
};

// An alert record; no part of the agent creates one, the list only keeps its key.
struct Alert {
  std::string Monitor{};
  std::string IncidentType{};
  std::string Severity{};
  std::string Evidence{};

  bool operator==(const Alert&) const = default;
};

// The results of one collection run, in the order the checks finished.
struct CollectorResult {
  std::vector<MonitorResult> Monitors{};
  std::vector<Alert> Alerts{};
};

// Writes the monitor as a JSON object: keys in field order, empty fields left out ("type"
// is always written).
void WriteMonitorConfig(base::JsonWriter& writer, const MonitorConfig& monitor);
// Writes the result as a JSON object; "error" only when not empty.
void WriteMonitorResult(base::JsonWriter& writer, const MonitorResult& result);
// Writes the alert as a JSON object with all four keys.
void WriteAlert(base::JsonWriter& writer, const Alert& alert);
// Writes {"monitors":[...],"alerts":[...]}; empty lists are written [].
void WriteCollectorResult(base::JsonWriter& writer, const CollectorResult& result);
// Writes the members "monitors" and "alerts" into the open object, as WriteCollectorResult
// does, for messages that carry them beside members of their own.
void WriteResultMembers(base::JsonWriter& writer, const std::vector<MonitorResult>& monitors,
                        const std::vector<Alert>& alerts);

// Decodes one monitor into `out` (which should start zeroed). Keys match exactly or else
// without regard to case; a member of the wrong JSON type (or an integer with a fraction or
// exponent) leaves its field zero, every other field is still filled, and the first such
// failure is returned. A value that is neither an object nor null fails at once.
[[nodiscard]] base::Status DecodeMonitorConfig(const base::Json& value, MonitorConfig& out);
// Decodes a JSON list of monitors into `out`, keeping the list's order. An element that fails
// stays in the list, filled as far as it could be; the first failure is returned. A value
// that is not a list (null included) leaves `out` empty; only a non-null one is a failure.
[[nodiscard]] base::Status DecodeMonitorConfigs(const base::Json& value,
                                                std::vector<MonitorConfig>& out);
// Returns the name the monitor's result carries: "disk:<mount>", "port:<port>",
// "process:<name>", "service:<name>", "docker:<name>" (docker_health too), "url:<url>",
// "log:<path>" or "custom:<command>"; nothing when no check runs the monitor (an unknown
// type or a missing field its check needs), which then gives no result at all.
std::optional<std::string> ResultLabel(const MonitorConfig& monitor);

// Host readers. Each reads afresh under the root (the real host by default) and keeps no
// state; they are safe to call from several threads at once.

// Returns the 1-minute load average from /proc/loadavg, or the read or parse error.
[[nodiscard]] base::Result<double> GetLoad1m(const sys::HostRoot& root = sys::HostRoot::System());
// Returns the whole seconds since boot from /proc/uptime, or the read or parse error.
[[nodiscard]] base::Result<uint64_t> GetUptime(const sys::HostRoot& root = sys::HostRoot::System());
// Returns the share of memory in use (0-100) from /proc/meminfo, or an error such as
// "could not read MemTotal from /proc/meminfo".
[[nodiscard]] base::Result<double> GetMemoryPercent(
    const sys::HostRoot& root = sys::HostRoot::System());
// The heartbeat waits this long for the root file system's statfs: far more than a local
// or healthy network root needs, and short enough that a hung root delays no heartbeat much.
inline constexpr std::chrono::milliseconds kVitalStatfsBound = std::chrono::seconds(2);
// Returns the share of the root file system in use (0-100); blocks reserved for the
// superuser count as used. Fails with the system's text alone ("no such file or directory"),
// "total disk size is 0", or "statfs timed out" when statfs does not return within the bound
// (the stuck call is left to finish, and no other starts on the root while it lasts).
[[nodiscard]] base::Result<double> GetDiskRootPercent(
    const sys::HostRoot& root = sys::HostRoot::System(),
    std::chrono::milliseconds bound = kVitalStatfsBound);

// Checks the file system holding `mount` against the threshold percent: "disk:<mount>",
// critical at or above the threshold, warning at or above threshold - 10. A statfs that does
// not return within 30 s (a dead network mount) gives status "error", error "statfs timed
// out"; the stuck call finishes on its own, and until it does, later checks of the mount give
// that error at once.
MonitorResult CheckDiskMount(const std::string& mount, int64_t threshold);

// Connects to 127.0.0.1:port over the network ("tcp" when empty; tcp4, tcp6, udp, udp4 and
// udp6 are known) within the timeout (5 s when <= 0): "port:<port>", "open" or "closed".
MonitorResult CheckPort(int64_t port, const std::string& protocol, int64_t timeout_seconds);

// Runs systemctl is-active for the unit (30 s limit): "service:<unit>", "active" or "down"
// with the command's failure text.
MonitorResult CheckService(const std::string& unit);

// Counts the processes whose command line matches the pattern (an extended regular
// expression, as pgrep -f takes it), leaving out the agent and every process it started:
// "process:<pattern>", critical when fewer than min_count (raised to 1) are found. A pattern
// that does not compile counts 0. Reads /proc in-process; no command is started.
MonitorResult CheckProcess(const std::string& pattern, int64_t min_count);

// Inspects the container through sudo -n docker (30 s limit per command): "docker:<name>", ok
// when running, or when `expected` is "healthy" and its health check says so; "not found"
// when the inspection fails.
MonitorResult CheckDocker(const std::string& container, const std::string& expected);

// Sends one GET for the URL within the timeout (5 s when <= 0) without reading the body:
// "url:<url>", ok when the status equals `expect` (any status when <= 0), critical otherwise
// or when the request fails. The value carries the elapsed milliseconds.
MonitorResult CheckURL(const std::string& url, int64_t expect, int64_t timeout_seconds);

// Matches the last `window` lines (100 when <= 0) of the file against an RE2 pattern:
// "log:<path>", critical with the matches, ok, or error when the file cannot be read or
// the pattern does not compile. Reads only the tail of the file. A read that does not end
// within 10 s (a file on a hung mount) gives the error "read PATH: timed out"; the stuck read
// finishes on its own, and until it does, later checks of the path give that error at once.
MonitorResult CheckLog(const std::string& path, const std::string& pattern, int64_t window);

// Returns whether the signature is the hexadecimal HMAC-SHA-256 of the message keyed with
// `key` (either letter case); false when any of the three is empty. Compares in constant time.
bool VerifyCustomSignature(std::string_view key, std::string_view message,
                           std::string_view signature);

// Runs the command with sh -c when its signature verifies against the session token, killing
// the shell at the timeout (30 s when <= 0): "custom:<command>", ok when the exit code
// (-1 for a signal) equals expect_exit, with the trimmed output cut at 300 bytes. A refused
// command is never started and gives status "error".
MonitorResult CheckCustom(const std::string& command, int64_t expect_exit, int64_t timeout_seconds,
                          const std::string& session_token, const std::string& signature);

// Performs one collection run: the cpu, memory and disk checks and one check per monitor
// (dispatched by type, with defaults for values <= 0), all on threads of their own started
// before the wait. Returns every result in the order the checks finished; monitors whose
// type is unknown or whose required field is empty give none. A check that throws gives its
// monitor's error result (status "error", the fault's text as error) and costs no other
// result. The list and token are only read; when RunAll returns, no check is still running.
CollectorResult RunAll(const std::vector<MonitorConfig>& monitors,
                       const std::string& session_token);

}  // namespace tolvanic::collector
