/*
 * Turns the text of /proc/self/stat and /proc/self/status and the listing of /proc/self/fd into
 * one Reading. CPU use is a rate, so a Sampler carries the previous tick count and monotonic time
 * from one Sample to the next; New takes the first pair, which gives the first Sample an interval
 * to measure. The parsers work on text alone, and a file that cannot be read reaches them as empty
 * text, which they turn into 0.
 */
#include "selfproc/selfproc.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/number.h"
#include "base/text.h"
#include "selfproc/selfproc_internal.h"

namespace tolvanic::selfproc {
namespace {

constexpr double kClockTicksPerSecond = 100;

// Returns the fields of the first line that begins with the key, or none.
std::vector<std::string_view> statusLine(std::string_view status, std::string_view key) {
  for (std::string_view line : base::Split(status, '\n')) {
    // The key is itself the first field, so a caller finds the value at index 1.
    if (base::HasPrefix(line, key)) return base::Fields(line);
  }
  return {};
}

std::string readText(const sys::HostRoot& root, std::string_view host_path) {
  auto text = base::ReadFile(root.Path(host_path));
  return text ? std::move(*text) : std::string();
}

}  // namespace

uint64_t parseCPUJiffies(std::string_view stat) {
  // The command name may hold spaces and parentheses, so fields are counted only from the last
  // ")".
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return 0;
  std::vector<std::string_view> fields = base::Fields(stat.substr(close + 2));
  if (fields.size() < 13) return 0;
  // Index 0 is the state, the line's third field, so utime (field 14) is at 11 and stime (field
  // 15) at 12.
  std::optional<uint64_t> utime = base::ParseDecimal<uint64_t>(fields[11]);
  std::optional<uint64_t> stime = base::ParseDecimal<uint64_t>(fields[12]);
  if (!utime || !stime) return 0;
  return *utime + *stime;
}

uint64_t parseRSSBytes(std::string_view status) {
  std::vector<std::string_view> fields = statusLine(status, "VmRSS:");
  // Key, number and unit: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152.
  if (fields.size() < 3) return 0;
  return base::ParseDecimal<uint64_t>(fields[1]).value_or(0) * 1024;
}

int64_t parseThreads(std::string_view status) {
  std::vector<std::string_view> fields = statusLine(status, "Threads:");
  if (fields.size() < 2) return 0;
  return base::ParseDecimal<int64_t>(fields[1]).value_or(0);
}

double cpuPercent(uint64_t last, uint64_t now, double clk_tck, double elapsed_seconds) {
  // The subtraction below is unsigned: a smaller `now` would wrap to a huge figure.
  if (elapsed_seconds <= 0 || now < last || clk_tck <= 0) return 0;
  // For example, 50 ticks at 100 per second over 2 seconds are 0.5 / 2 * 100 = 25.
  return static_cast<double>(now - last) / clk_tck / elapsed_seconds * 100;
}

uint64_t readCPUJiffies(const sys::HostRoot& root) {
  return parseCPUJiffies(readText(root, "/proc/self/stat"));
}

int64_t readOpenFDs(const sys::HostRoot& root) {
  base::UniqueDir dir(::opendir(root.Path("/proc/self/fd").c_str()));
  if (!dir) return 0;
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  return count;
}

Sampler Sampler::New(const sys::HostRoot& root) {
  Sampler sampler(root);
  // Without this clk_tck_ stays 0, and cpuPercent then answers 0.
  sampler.clk_tck_ = kClockTicksPerSecond;
  sampler.last_cpu_jiffies_ = readCPUJiffies(root);
  sampler.last_wall_clock_ = std::chrono::steady_clock::now();
  return sampler;
}

Reading Sampler::Sample() {
  auto now = std::chrono::steady_clock::now();
  uint64_t cpu = readCPUJiffies(root_);
  Reading reading;
  if (last_wall_clock_) {
    std::chrono::duration<double> elapsed = now - *last_wall_clock_;
    reading.CPUPercent = cpuPercent(last_cpu_jiffies_, cpu, clk_tck_, elapsed.count());
  }
  // Replaced only after the percentage is worked out from the old pair.
  last_cpu_jiffies_ = cpu;
  last_wall_clock_ = now;
  // One read of the status file serves the memory and the thread figures.
  std::string status = readText(root_, "/proc/self/status");
  reading.RSSBytes = parseRSSBytes(status);
  reading.Tasks = std::max<int64_t>(parseThreads(status), 1);
  reading.OpenFDs = readOpenFDs(root_);
  return reading;
}

}  // namespace tolvanic::selfproc
