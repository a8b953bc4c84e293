/*
 * Measures file systems with statfs and judges how full they are, for the root file system and for
 * configured mounts. Both paths go through statfsWithin, which bounds the wait, and then
 * usedPercent, which does the arithmetic. The root is judged by the fixed limits of judgeUsage, a
 * mount by its own threshold. A failure or timeout travels back as an error and becomes a metric
 * error result.
 */
#include <errno.h>

#include "base/bounded_call.h"
#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {

using StatfsResult = base::Result<struct statfs>;

StatfsResult statfsPath(const std::string& path) {
  struct statfs figures {};
  if (::statfs(path.c_str(), &figures) != 0) return base::Fail(base::ErrnoText(errno));
  return figures;
}

double usedPercent(const struct statfs& figures) {
  auto bsize = static_cast<uint64_t>(figures.f_bsize);
  uint64_t blocks = figures.f_blocks;
  // Capped at the total so that the unsigned subtraction below cannot wrap; 1000 blocks with 200
  // available give 800 used, or 80 %.
  uint64_t avail = figures.f_bavail < blocks ? figures.f_bavail : blocks;
  uint64_t total = bsize * blocks;
  if (total == 0) return 0;
  uint64_t used = bsize * (blocks - avail);
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

base::Result<double> GetDiskRootPercent(const sys::HostRoot& root,
                                        std::chrono::milliseconds bound) {
  auto figures = statfsWithin(root.Path("/"), bound, statfsPath);
  if (!figures) return base::Fail(figures.error());
  // Tested here because usedPercent answers 0 for a zero size, which would pass for an empty disk.
  if (static_cast<uint64_t>(figures->f_bsize) * figures->f_blocks == 0) {
    return base::Fail("total disk size is 0");
  }
  return usedPercent(*figures);
}

MonitorResult checkDisk(const sys::HostRoot& root) {
  auto percent = GetDiskRootPercent(root, kStatfsBound);
  if (!percent) return metricErrorResult("disk", percent.error());
  return newResult("disk", judgeUsage(*percent), base::Sprintf("%.2f%%", *percent));
}

StatfsResult statfsWithin(const std::string& path, std::chrono::milliseconds bound,
                          const StatfsFunc& statfs_func) {
  // The lambda holds its own copies of the path and function, since a stuck call can outlive this
  // one.
  auto figures = base::CallWithin<StatfsResult>("statfs " + path, bound,
                                                [path, statfs_func] { return statfs_func(path); });
  // An empty outer value means the time ran out; a failure of statfs itself sits in the inner
  // result and is returned below.
  if (!figures) return base::Fail("statfs timed out");
  return std::move(*figures);
}

MonitorResult checkDiskMountWith(const std::string& mount, int64_t threshold,
                                 std::chrono::milliseconds bound, const StatfsFunc& statfs_func) {
  std::string name = "disk:" + mount;
  auto figures = statfsWithin(mount, bound, statfs_func);
  if (!figures) return metricErrorResult(std::move(name), figures.error());
  double percent = usedPercent(*figures);
  std::string_view status = kStatusOK;
  // With a threshold of 90, 90.0 is critical, 80.0 up to 90 a warning, and 79.9 ok; the order
  // matters, as critical values also meet the second test.
  if (percent >= static_cast<double>(threshold)) {
    status = kStatusCritical;
  } else if (percent >= static_cast<double>(threshold) - 10) {
    status = kStatusWarning;
  }
  return newResult(std::move(name), status,
                   base::Sprintf("%.1f%% (threshold: %lld%%)", percent, (long long)threshold));
}

MonitorResult CheckDiskMount(const std::string& mount, int64_t threshold) {
  return checkDiskMountWith(mount, threshold, kStatfsBound, statfsPath);
}

}  // namespace tolvanic::collector
