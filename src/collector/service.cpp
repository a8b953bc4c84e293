#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {

sys::CommandResult runTool(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  sys::Command command;
  command.argv = std::move(argv);
  command.timeout = limit;
  return sys::RunCommand(command);
}

MonitorResult checkService(const std::string& unit, std::chrono::milliseconds limit) {
  std::string name = "service:" + unit;
  // "--" ends the options: a unit name from the platform must not read as one ("-H host").
  sys::CommandResult run = runTool({"systemctl", "is-active", "--", unit}, limit);
  if (run.Ok() && base::TrimSpace(run.output) == "active") {
    return newResult(std::move(name), kStatusOK, std::string("active"));
  }
  return newResult(std::move(name), kStatusCritical, std::string("down"), run.ErrorText());
}

MonitorResult CheckService(const std::string& unit) { return checkService(unit, kToolTimeout); }

}  // namespace tolvanic::collector
