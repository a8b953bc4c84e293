// collector internals shared by the check files and their tests: result assembly, the pure
// parsers behind the host readers, the built-in checks, and the seams (processor count,
// statfs and its time bound, log tail block size) that tests replace.
#pragma once

#include <re2/re2.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collector/collector.h"
#include "sys/host_root.h"
#include "sys/runner.h"

namespace tolvanic::collector {

// Runs the check the monitor's type selects, with the defaults for values <= 0; nullopt when
// the type is unknown, is a built-in one ("cpu", "memory"), or misses its required field.
std::optional<MonitorResult> dispatchMonitor(const MonitorConfig& monitor,
                                             const std::string& session_token);

// Returns the error result a monitor's check gives when it throws: the monitor's own name,
// status "error", value "" (0 for a disk check) and the reason as its error.
MonitorResult faultResult(const MonitorConfig& monitor, std::string reason);

using DispatchFunc =
    std::function<std::optional<MonitorResult>(const MonitorConfig&, const std::string&)>;
// RunAll with the dispatch as a seam.
CollectorResult runAll(const std::vector<MonitorConfig>& monitors, const std::string& session_token,
                       const DispatchFunc& dispatch);

// Returns the time limit for a check: `seconds`, or `fallback` seconds when it is 0 or
// negative; capped so that adding it to a clock cannot overflow.
std::chrono::milliseconds timeLimit(int64_t seconds, int64_t fallback);

// Returns a result stamped with the current time in whole Unix seconds.
MonitorResult newResult(std::string monitor, std::string_view status, ResultValue value,
                        std::string error = "");
// Returns the error result of a metric check: status "error", value 0, the error's message.
MonitorResult metricErrorResult(std::string monitor, const base::Error& error);

// Returns the first field of /proc/loadavg as the 1-minute load.
[[nodiscard]] base::Result<double> parseLoadavg(std::string_view content);
// Returns the first field of /proc/uptime with its fraction dropped.
[[nodiscard]] base::Result<uint64_t> parseUptime(std::string_view content);
// Returns the memory in use, percent, from the MemTotal: and MemAvailable: lines.
[[nodiscard]] base::Result<double> parseMeminfo(std::string_view content);

// Returns the status for memory or disk in use: critical above 90, warning above 80.
std::string_view judgeUsage(double percent);

// Returns the number of processors in the agent's CPU affinity set, counted once on first
// use (1 when the set cannot be read or is empty).
int ProcessorCount();

// Judges the load against the processor count: "cpu", critical above 90 %, warning above 70 %.
MonitorResult checkCPU(const sys::HostRoot& root = sys::HostRoot::System(),
                       int processors = ProcessorCount());
// Judges memory in use: "memory", critical above 90 %, warning above 80 %.
MonitorResult checkMemory(const sys::HostRoot& root = sys::HostRoot::System());
// Judges the root file system: "disk", critical above 90 %, warning above 80 %.
MonitorResult checkDisk(const sys::HostRoot& root = sys::HostRoot::System());

// Returns the figures statfs gives for the path, or the system's text for the errno alone.
[[nodiscard]] base::Result<struct statfs> statfsPath(const std::string& path);
// Returns the used share (0-100) of a file system, f_bavail counted as free; 0 for a file
// system of zero size.
double usedPercent(const struct statfs& figures);

using StatfsFunc = std::function<base::Result<struct statfs>(const std::string&)>;
// A healthy statfs, even of a network mount, answers in well under a second; a hung one never
// does, and the bound is what it costs the first run that meets it, as the inventory's
// commands get.
inline constexpr std::chrono::milliseconds kStatfsBound = std::chrono::seconds(5);
// Runs statfs for the path on a thread of its own and waits at most `bound` for it; then
// returns the error "statfs timed out" and leaves the call to finish by itself. While an
// earlier call for the same path is still stuck, waits on that one instead of starting
// another, so a dead mount holds one thread however many runs ask.
[[nodiscard]] base::Result<struct statfs> statfsWithin(const std::string& path,
                                                       std::chrono::milliseconds bound,
                                                       const StatfsFunc& statfs_func);
// CheckDiskMount with its seams: the time bound and the statfs call.
MonitorResult checkDiskMountWith(const std::string& mount, int64_t threshold,
                                 std::chrono::milliseconds bound, const StatfsFunc& statfs_func);

// Host tools (systemctl, pgrep, docker through sudo) get this long before SIGKILL, so a wedged
// service manager or container engine cannot hold a collection run for ever.
inline constexpr std::chrono::milliseconds kToolTimeout = std::chrono::seconds(30);
// Runs a host tool with the time limit; output and failure as the runner reports them.
sys::CommandResult runTool(std::vector<std::string> argv, std::chrono::milliseconds limit);
// CheckService and CheckDocker with the tools' time limit as a parameter.
MonitorResult checkService(const std::string& unit, std::chrono::milliseconds limit);
MonitorResult checkDocker(const std::string& name, const std::string& expected,
                          std::chrono::milliseconds limit);

// Compiles a process pattern: POSIX extended syntax, leftmost-longest, matched in linear time.
// Fails like `invalid pattern "(a)\1": invalid escape sequence: \1` for what RE2 cannot take.
[[nodiscard]] base::Result<std::unique_ptr<RE2>> compileProcessPattern(const std::string& pattern);

// The processes a count leaves out: the one numbered `self` (none when 0) and the members of
// every process group for which `own_group` gives true.
struct ProcessExclusion {
  pid_t self = 0;
  std::function<bool(pid_t)> own_group{};
};
// Returns the number of processes under the /proc directory `proc` whose command line matches,
// as pgrep -f counts them in a UTF-8 locale, leaving out the excluded ones; 0 when `proc`
// cannot be read. One pass, reading a process's stat only for a match (or to name a process
// with an empty command line).
int64_t countProcesses(const RE2& re, const ProcessExclusion& exclude = {},
                       const std::string& proc = "/proc");

// The custom check keeps this much of the shell's output; see custom.cpp for why it is enough.
inline constexpr size_t kCustomOutputCap = 64 << 10;

inline constexpr size_t kLogBlockSize = 4 << 10;
inline constexpr size_t kLogMaxBlockSize = 1 << 20;
// The most bytes one log check reads and holds: thousands of lines of any real log, so the
// window of a normal monitor is always inside it, while a sparse file left by copytruncate, a
// log without line feeds or /dev/zero cost no more than this.
inline constexpr size_t kLogReadCap = 4 << 20;
// Returns the last `window` lines of the file (the text after the last "\n" counting as a
// line) joined by "\n", reading blocks backwards from the end, the first of `block_size`
// bytes and each next one twice as large up to kLogMaxBlockSize, until enough line feeds are
// seen or `cap` bytes are read: past the cap the text starts `cap` bytes before the end, its
// first line possibly cut. A file that is not regular (a pipe, a device, a kernel file) is
// read from its start up to the cap, or until a pipe has nothing more for now. Errors read
// like "open /x: no such file or directory" or "read /x: is a directory".
[[nodiscard]] base::Result<std::string> readLastLines(const std::string& path, int64_t window,
                                                      size_t block_size = kLogBlockSize,
                                                      size_t cap = kLogReadCap);

// How long a log check waits for its open, stat and reads: a local or healthy network file
// system serves the whole read cap in well under a second; a hung one never does.
inline constexpr std::chrono::milliseconds kLogReadBound = std::chrono::seconds(5);
// CheckLog with the time bound as a parameter.
MonitorResult checkLog(const std::string& path, const std::string& pattern, int64_t window,
                       std::chrono::milliseconds bound);

}  // namespace tolvanic::collector
