// tolvanic-soak: the chaos soak of `make soak` (see soak.h). Settings come from the options,
// else from SOAK_MINUTES, SOAK_SEED and SOAK_AGENT, else the defaults.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/number.h"
#include "base/out.h"
#include "base/text.h"
#include "soak/soak.h"

namespace {

constexpr const char* kUsage = R"(usage: tolvanic-soak [options]

Runs one agent against the development platform under a seeded rotation of injected faults,
samples its memory, threads, descriptors and children, then turns the platform healthy and
checks that the agent is heard again and stops cleanly. Prints the table and PASS or FAIL.
Needs root (the agent's /var/lib is an overlay in a private mount namespace).

  --minutes N            minutes of faults (SOAK_MINUTES, default 10)
  --seed N               seed of the fault rotation (SOAK_SEED, default 1)
  --agent FILE           the agent binary (SOAK_AGENT, default beside this build)
  --platform FILE        the development platform binary (default beside this build)
  --sample-seconds N     seconds between samples (default 10)
  --reference-seconds N  seconds of faults before the RSS reference (default 120; at most
                         half the run)
  --keep                 keep the work directory with the agent's and platform's logs
)";

// Resolves `relative` against the build tree, not the working directory: for
// /b/tools/soak/tolvanic-soak the result starts with /b/tools/soak/../../, which is /b.
std::string besideThis(const std::string& relative) {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  // readlink adds no terminator, so the length comes from n. If it fails, "." has no slash, rfind
  // gives npos and substr keeps the whole string.
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : ".";
  dir = dir.substr(0, dir.rfind('/'));  // build/tools/soak
  return dir + "/../../" + relative;
}

}  // namespace

// Settings are assigned in rising order of precedence: defaults, then environment, then options. A
// repeated option therefore keeps its last value.
int main(int argc, char** argv) {
  using namespace tolvanic;
  soak::Options options;
  options.Agent = besideThis("src/agent/tolvanic-client");
  options.Platform = besideThis("tools/devplatform/tolvanic-devplatform");
  // Ends the process with status 2 on a bad value, so callers can use the result unchecked. `name`
  // is the variable or option as the user wrote it, for the message.
  auto number = [](const std::string& name, const char* text, int64_t low) -> int64_t {
    auto value = base::ParseDecimal<int64_t>(text ? text : "");
    if (!value || *value < low) {
      base::Stderr("tolvanic-soak: " + name + " wants a whole number of at least " +
                   std::to_string(low) + "\n");
      ::exit(2);
    }
    return *value;
  };
  // A variable set to the empty string counts as unset. Variables are checked before the options
  // are read, so a bad SOAK_MINUTES ends the run even when --minutes is given.
  if (const char* v = ::getenv("SOAK_MINUTES"); v && *v)
    options.Minutes = number("SOAK_MINUTES", v, 1);
  // Zero is a valid seed, while minutes start at 1.
  if (const char* v = ::getenv("SOAK_SEED"); v && *v) options.Seed = number("SOAK_SEED", v, 0);
  if (const char* v = ::getenv("SOAK_AGENT"); v && *v) options.Agent = v;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Options without a value are handled before the check below, which would otherwise refuse
    // them as the last argument.
    if (name == "--keep") {
      options.Keep = true;
      continue;
    }
    if (name == "--help" || name == "-h") {
      base::Stdout(kUsage);
      return 0;
    }
    // Keeps the ++i below inside args. An unknown option in last place also ends here, hence the
    // wording of the message.
    if (i + 1 >= args.size()) {
      base::Stderr("tolvanic-soak: unknown option or missing value: " + name + "\n" + kUsage);
      return 2;
    }
    // The next argument is taken as the value whatever it looks like: "--agent --keep" sets the
    // agent path to "--keep".
    const char* value = args[++i].c_str();
    if (name == "--minutes") {
      options.Minutes = number(name, value, 1);
    } else if (name == "--seed") {
      options.Seed = number(name, value, 0);
    } else if (name == "--agent") {
      options.Agent = value;
    } else if (name == "--platform") {
      options.Platform = value;
    } else if (name == "--sample-seconds") {
      options.SampleSeconds = number(name, value, 1);
    } else if (name == "--reference-seconds") {
      options.ReferenceSeconds = number(name, value, 1);
    } else {
      base::Stderr("tolvanic-soak: unknown option " + name + "\n" + kUsage);
      return 2;
    }
  }
  // The result of the run becomes the exit status.
  return soak::Run(options);
}
