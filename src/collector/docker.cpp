#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {
namespace {

// sudo -n fails at once instead of asking for a password; "--" keeps a container name from
// reading as an option of docker inspect.
sys::CommandResult inspect(const std::string& container, const char* format,
                           std::chrono::milliseconds limit) {
  return runTool({"sudo", "-n", "docker", "inspect", "--format", format, "--", container}, limit);
}

}  // namespace

MonitorResult checkDocker(const std::string& container, const std::string& expected,
                          std::chrono::milliseconds limit) {
  std::string name = "docker:" + container;
  sys::CommandResult state_run = inspect(container, "{{.State.Status}}", limit);
  if (!state_run.Ok()) {
    return newResult(std::move(name), kStatusCritical, std::string("not found"),
                     state_run.ErrorText());
  }
  std::string state(base::TrimSpace(state_run.output));
  if (expected == "healthy") {
    sys::CommandResult health_run = inspect(container, "{{.State.Health.Status}}", limit);
    // A container without a health check fails here; its running state decides then.
    if (health_run.Ok()) {
      std::string health(base::TrimSpace(health_run.output));
      if (health == "healthy") return newResult(std::move(name), kStatusOK, health);
      return newResult(std::move(name), kStatusCritical, health);
    }
  }
  if (state == "running") return newResult(std::move(name), kStatusOK, state);
  std::string error = "container " + container + " is " + state;
  return newResult(std::move(name), kStatusCritical, state, std::move(error));
}

MonitorResult CheckDocker(const std::string& container, const std::string& expected) {
  return checkDocker(container, expected, kToolTimeout);
}

}  // namespace tolvanic::collector
