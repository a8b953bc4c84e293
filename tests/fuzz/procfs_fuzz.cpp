// The readers of kernel files, on any contents: /proc/self/stat and status for the agent's
// own figures, /proc/loadavg, /proc/uptime and /proc/meminfo for the host vitals.
#include "base/number.h"
#include "collector/collector_internal.h"
#include "fuzz_support.h"
#include "selfproc/selfproc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tolvanic::fuzz::AsText(data, size);
  (void)tolvanic::selfproc::parseCPUJiffies(text);
  (void)tolvanic::selfproc::parseRSSBytes(text);
  (void)tolvanic::selfproc::parseThreads(text);
  (void)tolvanic::collector::parseLoadavg(text);
  (void)tolvanic::collector::parseUptime(text);
  (void)tolvanic::collector::parseMeminfo(text);
  (void)tolvanic::base::ParseFloat(text);
  return 0;
}
