// The platform's reply bodies: the registration reply, the tasks reply (with the monitor
// records inside it) and a monitor list. A tasks reply that decodes is what the agent then
// keeps in its cache, so the cached text must decode again to the same task set.
#include "agent/tasks_poll.h"
#include "collector/collector.h"
#include "fuzz_support.h"
#include "registration/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvanic::fuzz::Check;
  namespace agent = tolvanic::agent;
  std::string_view body = tolvanic::fuzz::AsText(data, size);
  (void)tolvanic::registration::DecodeRegisterResponse(body);
  auto json = tolvanic::base::ParseJsonStream(body);
  if (!json) return 0;
  std::vector<tolvanic::collector::MonitorConfig> list;
  (void)tolvanic::collector::DecodeMonitorConfigs(*json, list);
  auto tasks = agent::DecodeTasksResponse(*json);
  if (!tasks) return 0;
  agent::NameMonitorsByKey(*tasks);
  (void)agent::MonitorList(*tasks);
  auto cached = agent::EncodeTasksResponse(*tasks);
  if (!cached) return 0;
  auto reread = tolvanic::base::ParseJson(*cached);
  Check(reread.has_value(), "the cached task set does not parse");
  auto again = agent::DecodeTasksResponse(*reread);
  Check(again.has_value(), "the cached task set does not decode");
  auto recached = agent::EncodeTasksResponse(*again);
  Check(recached.has_value() && *recached == *cached, "the cache round trip changed the task set");
  return 0;
}
