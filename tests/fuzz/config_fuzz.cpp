// The configuration loader on any file contents, through each of its three roads: ".json",
// ".yaml" and a name without extension (JSON, then YAML). A loaded configuration always has
// the two required values.
#include "config/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvanic::fuzz::Check;
  std::string_view text = tolvanic::fuzz::AsText(data, size);
  for (const char* name : {"/config.json", "/config.yaml", "/config"}) {
    std::string path = tolvanic::fuzz::ScratchDir() + name;
    tolvanic::fuzz::WriteScratchFile(path, text);
    auto config = tolvanic::config::LoadConfig(path);
    if (!config) continue;
    Check(!config->PlatformURL.empty() && !config->Token.empty(), "loaded without URL or token");
  }
  return 0;
}
