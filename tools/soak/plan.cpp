#include <map>
#include <random>

#include "devplatform/chaos.h"
#include "devplatform/faults.h"
#include "soak/soak.h"

namespace tolvanic::soak {
namespace {

using base::Json;

std::string labelOf(const Json& fault) {
  std::string what = fault.contains("kind")     ? fault["kind"].get<std::string>()
                     : fault.contains("cut")    ? std::string("cut")
                     : fault.contains("status") ? std::to_string(fault["status"].get<int>())
                                                : "slow";
  return fault["endpoint"].get<std::string>() + ":" + what;
}

}  // namespace

std::vector<Json> FaultChoices(std::string_view endpoint) {
  const std::string name(endpoint);
  std::vector<Json> choices;
  for (std::string_view kind : devplatform::kFaultKinds) {
    if (kind == "many_monitors" && name != "register" && name != "tasks") continue;
    choices.push_back({{"endpoint", name}, {"kind", kind}});
  }
  for (int status : {401, 500, 502, 503})
    choices.push_back({{"endpoint", name}, {"status", status}});
  choices.push_back({{"endpoint", name}, {"cut", true}});
  // Slower than the agent's 10 s limit for one exchange.
  choices.push_back({{"endpoint", name}, {"delay_ms", 15000}});
  return choices;
}

std::vector<Step> Plan(uint64_t seed, int64_t total_seconds) {
  // mt19937_64 and plain modulo, so a seed gives the same plan with any standard library.
  std::mt19937_64 random(seed);
  std::vector<Step> steps;
  for (int64_t planned = 0; planned < total_seconds;) {
    Step step;
    step.Seconds =
        std::min<int64_t>(10 + static_cast<int64_t>(random() % 21), total_seconds - planned);
    const bool healthy = random() % 5 == 0;
    std::map<std::string, Json, std::less<>> faults;
    for (std::string_view endpoint : devplatform::kFaultEndpoints) {
      const bool faulty = random() % 2 == 0;
      const std::vector<Json> choices = FaultChoices(endpoint);
      const Json& drawn = choices[random() % choices.size()];
      if (!healthy && faulty) faults[std::string(endpoint)] = drawn;
    }
    // The agent registers only when its identity is refused, and fetches tasks every five
    // minutes: a register fault comes with refused heartbeats, a tasks fault with a hangup.
    if (faults.contains("register"))
      faults["heartbeat"] = {{"endpoint", "heartbeat"}, {"status", 401}};
    step.Hangup = faults.contains("tasks");
    for (std::string_view endpoint : devplatform::kFaultEndpoints) {
      auto it = faults.find(endpoint);
      if (it == faults.end()) continue;
      Json fault = it->second;
      fault["seconds"] = step.Seconds;
      // Appended in place: GCC 12 at -O3 mistakes `" " + std::string` for an overlapping copy.
      if (!step.Label.empty()) step.Label += ' ';
      step.Label += labelOf(fault);
      step.Faults.push_back(std::move(fault));
    }
    if (step.Label.empty()) step.Label = "healthy";
    if (step.Hangup) step.Label += " +HUP";
    planned += step.Seconds;
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace tolvanic::soak
