/*
 * Turns the MemTotal and MemAvailable lines of the host's /proc/meminfo into the percentage of
 * memory in use and grades it. checkMemory gets the figure from GetMemoryPercent, which reads the
 * file and leaves the arithmetic to parseMeminfo. A failure in either step comes back as an error
 * result in place of a figure.
 */
#include "base/file.h"
#include "base/number.h"
#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {

base::Result<double> parseMeminfo(std::string_view content) {
  uint64_t total = 0;
  uint64_t available = 0;
  for (std::string_view line : base::Split(content, '\n')) {
    auto fields = base::Fields(line);
    if (fields.size() < 2) continue;
    std::optional<uint64_t> value = base::ParseDecimal<uint64_t>(fields[1]);
    if (!value) continue;
    if (fields[0] == "MemTotal:") {
      total = *value;
    } else if (fields[0] == "MemAvailable:") {
      available = *value;
    }
  }
  if (total == 0) return base::Fail("could not read MemTotal from /proc/meminfo");
  // A MemAvailable above MemTotal would wrap the unsigned difference to a huge percent.
  uint64_t used = available < total ? total - available : 0;
  // The check on `total` above keeps this from dividing by zero. With 16000 total and 4000
  // available, 12000 is used, which gives 75.
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

// Both bounds are exclusive: exactly 90 is a warning and exactly 80 is still OK.
std::string_view judgeUsage(double percent) {
  if (percent > 90) return kStatusCritical;
  if (percent > 80) return kStatusWarning;
  return kStatusOK;
}

base::Result<double> GetMemoryPercent(const sys::HostRoot& root) {
  auto content = base::ReadFile(root.Path("/proc/meminfo"));
  if (!content) return base::Fail(content.error());
  return parseMeminfo(*content);
}

MonitorResult checkMemory(const sys::HostRoot& root) {
  auto percent = GetMemoryPercent(root);
  if (!percent) return metricErrorResult("memory", percent.error());
  return newResult("memory", judgeUsage(*percent), base::Sprintf("%.2f%%", *percent));
}

}  // namespace tolvanic::collector
