#include <charconv>

#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {
namespace {

// Returns the decimal integer (optional sign), or 0 when the text is not one.
int64_t parseCount(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return count;
}

}  // namespace

MonitorResult checkProcess(const std::string& pattern, int64_t min_count,
                           std::chrono::milliseconds limit) {
  // pgrep exits 1 and prints 0 when nothing matches: a count, not a failure, so the exit
  // status is not looked at. "--" keeps a pattern such as "-Dapp" from reading as options.
  sys::CommandResult run = runTool({"pgrep", "-f", "-c", "--", pattern}, limit);
  int64_t count = parseCount(base::TrimSpace(run.output));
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
