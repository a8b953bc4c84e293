#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {
namespace {

using StatfsResult = base::Result<struct statfs>;

// One statfs call on its own thread. The thread touches only this object, which it shares
// with whoever waits, so it may outlive every waiter.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StatfsResult> result;
  std::atomic<bool> done{false};

  void finish(StatfsResult r) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
    }
    done = true;
    cv.notify_all();
  }
};

// Probes that outlived their bound, by path: the next check of a dead mount waits on the
// stuck call instead of adding another blocked thread.
struct StuckProbes {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Probe>> by_path;

  std::shared_ptr<Probe> takeRunning(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = by_path.find(path);
    if (it == by_path.end()) return nullptr;
    if (!it->second->done) return it->second;
    by_path.erase(it);
    return nullptr;
  }
  void put(const std::string& path, std::shared_ptr<Probe> probe) {
    std::lock_guard lock(mu);
    by_path[path] = std::move(probe);
  }
  void forget(const std::string& path, const std::shared_ptr<Probe>& probe) {
    std::lock_guard lock(mu);
    auto it = by_path.find(path);
    if (it != by_path.end() && it->second == probe) by_path.erase(it);
  }
};

StuckProbes& stuckProbes() {
  static StuckProbes probes;
  return probes;
}

std::shared_ptr<Probe> startProbe(const std::string& path, const StatfsFunc& statfs_func) {
  auto probe = std::make_shared<Probe>();
  try {
    std::thread([probe, path, statfs_func] { probe->finish(statfs_func(path)); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: call it here, unbounded, rather than fail the check.
    probe->finish(statfs_func(path));
  }
  return probe;
}

}  // namespace

StatfsResult statfsPath(const std::string& path) {
  struct statfs figures {};
  if (::statfs(path.c_str(), &figures) != 0) return base::Fail(base::ErrnoText(errno));
  return figures;
}

double usedPercent(const struct statfs& figures) {
  auto bsize = static_cast<uint64_t>(figures.f_bsize);
  uint64_t blocks = figures.f_blocks;
  uint64_t avail = figures.f_bavail < blocks ? figures.f_bavail : blocks;
  uint64_t total = bsize * blocks;
  if (total == 0) return 0;
  uint64_t used = bsize * (blocks - avail);
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

base::Result<double> GetDiskRootPercent(const sys::HostRoot& root) {
  auto figures = statfsPath(root.Path("/"));
  if (!figures) return base::Fail(figures.error());
  if (static_cast<uint64_t>(figures->f_bsize) * figures->f_blocks == 0) {
    return base::Fail("total disk size is 0");
  }
  return usedPercent(*figures);
}

MonitorResult checkDisk(const sys::HostRoot& root) {
  auto percent = GetDiskRootPercent(root);
  if (!percent) return metricErrorResult("disk", percent.error());
  return newResult("disk", judgeUsage(*percent), base::Sprintf("%.2f%%", *percent));
}

StatfsResult statfsWithin(const std::string& path, std::chrono::milliseconds bound,
                          const StatfsFunc& statfs_func) {
  std::shared_ptr<Probe> probe = stuckProbes().takeRunning(path);
  bool was_stuck = probe != nullptr;
  if (!was_stuck) probe = startProbe(path, statfs_func);
  std::unique_lock lock(probe->mu);
  if (probe->cv.wait_for(lock, bound, [&] { return probe->result.has_value(); })) {
    StatfsResult result = *probe->result;
    lock.unlock();
    if (was_stuck) stuckProbes().forget(path, probe);
    return result;
  }
  lock.unlock();
  if (!was_stuck) stuckProbes().put(path, probe);
  return base::Fail("statfs timed out");
}

MonitorResult checkDiskMountWith(const std::string& mount, int64_t threshold,
                                 std::chrono::milliseconds bound, const StatfsFunc& statfs_func) {
  std::string name = "disk:" + mount;
  auto figures = statfsWithin(mount, bound, statfs_func);
  if (!figures) return metricErrorResult(std::move(name), figures.error());
  double percent = usedPercent(*figures);
  std::string_view status = kStatusOK;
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
