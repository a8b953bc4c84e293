#include "agent/agent.h"

#include <signal.h>

#include <variant>

#include "agent/daemon.h"
#include "agent/init.h"
#include "agent/options.h"
#include "agent/paths.h"
#include "agent/version.h"
#include "base/out.h"
#include "config/config.h"

namespace tolvanic::agent {
namespace {

// Placeholders an operator replaces with the platform's address and the server's token.
constexpr char kExampleURL[] = "https://platform.example.com";
constexpr char kExampleToken[] = "YOUR_SERVER_TOKEN";

std::string configHint(const base::Error& error) {
  return "ERROR: " + error.message() +
         "\n"
         "\n"
         "Create a config file first:\n"
         "  tolvanic-client --init --platform-url " +
         kExampleURL + " --token " + kExampleToken +
         "\n"
         "\n"
         "Or create " +
         kDefaultConfigPath +
         " manually:\n"
         "  {\n"
         "    \"platform_url\": \"" +
         kExampleURL +
         "\",\n"
         "    \"token\": \"" +
         kExampleToken +
         "\"\n"
         "  }\n";
}

}  // namespace

int Main(int argc, char** argv) {
  // A standard output that went away (a closed pipe, a restarted log collector) must cost
  // the line being written, not the process: writes then fail with EPIPE. The runner puts
  // SIGPIPE back to its default in every command the agent starts.
  ::signal(SIGPIPE, SIG_IGN);
  std::string program = argc > 0 ? argv[0] : "tolvanic-client";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto parsed = ParseOptions(args, program);
  if (const auto* exit = std::get_if<OptionsExit>(&parsed)) {
    base::Stderr(exit->message);
    return exit->status;
  }
  const auto& options = std::get<Options>(parsed);
  if (options.Init) return RunInit(options);

  auto config = config::LoadConfig(options.Config);
  if (!config) {
    base::Stderr(configHint(config.error()));
    return 1;
  }
  base::Stdout("[tolvanic-client] v" + std::string(clientVersion) + " starting...\n");
  base::Stdout("[tolvanic-client] platform: " + config->PlatformURL + "\n");
  base::Stdout("[tolvanic-client] config: " + config->ConfigPath + "\n");
  return RunDaemon(*config);
}

}  // namespace tolvanic::agent
