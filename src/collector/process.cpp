#include "base/number.h"
#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {

MonitorResult checkProcess(const std::string& pattern, int64_t min_count,
                           std::chrono::milliseconds limit) {
  // pgrep exits 1 and prints 0 when nothing matches: a count, not a failure, so the exit
  // status is not looked at. "--" keeps a pattern such as "-Dapp" from reading as options.
  sys::CommandResult run = runTool({"pgrep", "-f", "-c", "--", pattern}, limit);
  int64_t count = base::ParseSignedDecimal<int64_t>(base::TrimSpace(run.output)).value_or(0);
  int64_t want = min_count < 1 ? 1 : min_count;
  std::string value = base::Sprintf("%lld running (min: %lld)", (long long)count, (long long)want);
  if (count < want) {
    return newResult(
        "process:" + pattern, kStatusCritical, std::move(value),
        base::Sprintf("expected >= %lld, found %lld", (long long)want, (long long)count));
  }
  return newResult("process:" + pattern, kStatusOK, std::move(value));
}

MonitorResult CheckProcess(const std::string& pattern, int64_t min_count) {
  return checkProcess(pattern, min_count, kToolTimeout);
}

}  // namespace tolvanic::collector
