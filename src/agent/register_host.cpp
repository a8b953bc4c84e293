#include "agent/register_host.h"

#include <unistd.h>

#include <ctime>

#include "agent/detect_ip.h"
#include "agent/tasks_poll.h"
#include "base/out.h"
#include "base/text.h"
#include "registration/registration.h"

namespace tolvanic::agent {
namespace {

std::string nowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

base::Result<Registered> registerAndSave(const config::Config& config, const StartupEnv& env,
                                         const std::string& fingerprint, const std::string& host,
                                         const std::string& ip, int* status) {
  auto reply = registration::Register(config.PlatformURL, config.Token, host, ip,
                                      env.client_version, fingerprint, env.transport, status);
  if (!reply) return base::Fail(std::move(reply.error()));
  Registered registered;
  registered.identity = {reply->ServerID, reply->SessionToken, nowRFC3339()};
  if (auto saved = config::SaveState(config.StatePath, registered.identity); !saved) {
    base::Stderr("WARNING: failed to save state: " + saved.error().message() + "\n");
  }
  if (reply->Config.Monitors) {
    // Lenient: a value that is not a list gives none, an element or field of the wrong type
    // stays at its zero value, and no name is filled in.
    (void)collector::DecodeMonitorConfigs(*reply->Config.Monitors, registered.monitors.emplace());
  }
  return registered;
}

bool reregisterHost(const config::Config& config, const StartupEnv& env, Startup& s) {
  const std::string old_id = s.shared.identity.Get().ServerID;
  const std::string intro = "[tolvanic-client] the platform no longer knows server_id=" + old_id;
  auto registered = registerAndSave(config, env, s.fingerprint, hostName(), detectIP());
  if (!registered) {
    base::Stdout(intro + ": registering again failed: " + registered.error().message() + "\n");
    return false;
  }
  const httputil::Identity fresh{registered->identity.ServerID, registered->identity.SessionToken};
  // Fetched before the identity is put in place, so the loops switch to the new identity and
  // the list it signs within moments of each other.
  auto fetched = fetchTasks(config.PlatformURL, fresh.ServerID, fresh.SessionToken, env.transport);
  s.shared.identity.Set(fresh);
  size_t count = 0;
  if (fetched) {
    count = installTasks(*fetched, s.shared.monitors, s.shared.monitors_mu, s.shared.maintenance,
                         env.tasks_cache_path);
  } else {
    auto error =
        base::Error::Wrap("tasks fetch after registering again failed: %w", fetched.error());
    s.shared.last_error->Set(&error);
    std::lock_guard lock(s.shared.monitors_mu);
    // The list in use was signed with the old session token; the reply's is signed anew.
    if (registered->monitors) s.shared.monitors.swap(*registered->monitors);
    count = s.shared.monitors.size();
  }
  base::Stdout(base::Sprintf("%s: registered again as server_id=%s, monitors=%zu\n", intro.c_str(),
                             fresh.ServerID.c_str(), count));
  return true;
}

}  // namespace tolvanic::agent
