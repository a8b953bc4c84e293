/*
 * Turns two /proc files into host figures and judges the load for the "cpu" result. The readers
 * resolve each path under the given root and hand the text to a parser that does no file access,
 * so read errors and parse errors leave by the same Result. checkCPU divides the load by the
 * processor count, which is worked out once per process, while the load is read afresh on each
 * call.
 */
#include <errno.h>
#include <sched.h>

#include <cmath>
#include <limits>

#include "base/file.h"
#include "base/number.h"
#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {

base::Result<double> parseLoadavg(std::string_view content) {
  auto fields = base::Fields(content);
  if (fields.empty()) return base::Fail("invalid /proc/loadavg format");
  return base::ParseFloat(fields[0]);
}

base::Result<uint64_t> parseUptime(std::string_view content) {
  auto fields = base::Fields(content);
  if (fields.empty()) return base::Fail("invalid /proc/uptime format");
  auto seconds = base::ParseFloat(fields[0]);
  if (!seconds) return base::Fail(seconds.error());
  // Drops the fraction; out-of-range values saturate instead of being undefined.
  if (!(*seconds >= 0)) return uint64_t{0};
  // 2^64 is the first double past the range; the largest uint64_t has no exact double, so the
  // bound is written as a power of two.
  if (*seconds >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(*seconds);
}

base::Result<double> GetLoad1m(const sys::HostRoot& root) {
  auto content = base::ReadFile(root.Path("/proc/loadavg"));
  if (!content) return base::Fail(content.error());
  return parseLoadavg(*content);
}

base::Result<uint64_t> GetUptime(const sys::HostRoot& root) {
  auto content = base::ReadFile(root.Path("/proc/uptime"));
  if (!content) return base::Fail(content.error());
  return parseUptime(*content);
}

int ProcessorCount() {
  // The static initializer runs once even when several threads arrive together; later calls return
  // the stored count.
  static const int count = [] {
    // The fixed cpu_set_t holds 1024 processors; larger hosts need a larger set.
    for (int size = 1024; size <= (1 << 20); size *= 2) {
      cpu_set_t* set = CPU_ALLOC(size);
      if (set == nullptr) return 1;
      size_t bytes = CPU_ALLOC_SIZE(size);
      CPU_ZERO_S(bytes, set);
      int rc = ::sched_getaffinity(0, bytes, set);
      int n = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
      // Saved before CPU_FREE, which may change errno; EINVAL means the set was too small for the
      // kernel's mask and the loop tries one twice as large.
      int err = errno;
      CPU_FREE(set);
      if (rc == 0) return n > 0 ? n : 1;
      if (err != EINVAL) return 1;
    }
    return 1;
  }();
  return count;
}

MonitorResult checkCPU(const sys::HostRoot& root, int processors) {
  auto load = GetLoad1m(root);
  if (!load) return metricErrorResult("cpu", load.error());
  // Load 3.0 on 4 processors gives 75 %, a warning; the figure can pass 100 when more tasks wait
  // than processors exist.
  double percent = *load / processors * 100;
  std::string_view status = kStatusOK;
  if (percent > 90) {
    status = kStatusCritical;
  } else if (percent > 70) {
    status = kStatusWarning;
  }
  return newResult("cpu", status, base::Sprintf("%.2f%% (load: %.2f)", percent, *load));
}

}  // namespace tolvanic::collector
