// The agent's own files as it reads them at start: the state file (a complete identity that
// loads must save and load back the same) and the tasks cache (exactly one JSON value holding
// a task set).
#include "agent/tasks_poll.h"
#include "config/state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvanic::fuzz::Check;
  namespace config = tolvanic::config;
  std::string_view text = tolvanic::fuzz::AsText(data, size);
  std::string path = tolvanic::fuzz::ScratchDir() + "/state.json";
  tolvanic::fuzz::WriteScratchFile(path, text);
  if (auto state = config::LoadState(path)) {
    std::string copy = tolvanic::fuzz::ScratchDir() + "/state-copy.json";
    Check(config::SaveState(copy, *state).has_value(), "a loaded state does not save");
    auto back = config::LoadState(copy);
    Check(back && back->ServerID == state->ServerID && back->SessionToken == state->SessionToken &&
              back->RegisteredAt == state->RegisteredAt,
          "the state changed through a save");
  }
  if (auto json = tolvanic::base::ParseJson(text)) {
    if (auto tasks = tolvanic::agent::DecodeTasksResponse(*json)) {
      tolvanic::agent::NameMonitorsByKey(*tasks);
    }
  }
  return 0;
}
