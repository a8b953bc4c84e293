// tolvanic-fleet: `make fleet` (see fleet.h and the usage text).
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/out.h"
#include "fleet/fleet.h"

namespace {

// Resolves against the running binary's directory, not the working directory, so the defaults hold
// wherever the command is called. readlink adds no terminator, hence the explicit length; when it
// fails the path starts from ".".
std::string besideThis(const std::string& relative) {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : ".";
  dir = dir.substr(0, dir.rfind('/'));  // build/tools/fleet
  return dir + "/../../" + relative;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvanic;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      base::Stdout(fleet::Usage());
      return 0;
    }
  }
  auto options = fleet::ParseOptions(args);
  if (!options) {
    base::Stderr("tolvanic-fleet: " + options.error().message() + "\n" + fleet::Usage());
    return 2;
  }
  if (options->Agent.empty()) options->Agent = besideThis("src/agent/tolvanic-client");
  if (options->Platform.empty())
    options->Platform = besideThis("tools/devplatform/tolvanic-devplatform");
  // Looks at the arguments instead of at OutDir being empty: --out "" also leaves it empty but
  // asks for no files, and must not get the default directory.
  if (std::ranges::find(args, "--out") == args.end()) {
    options->OutDir = besideThis("fleet/" + options->Scenario);
  }
  return fleet::Run(*options);
}
