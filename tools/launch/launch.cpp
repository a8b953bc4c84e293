/*
 * Starts child processes from an argument list, an environment and a log path, and learns from
 * that log when the platform is ready. Spawn sends the child's output to the file that
 * AwaitPlatformURL polls, so both need the same path. EnvironmentWithPath builds a vector in the
 * form Spawn takes as its environment. No state is kept between calls, and the returned pid is the
 * caller's to wait for.
 */
#include "launch/launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>

#include <string_view>
#include <thread>

#include "base/file.h"

extern char** environ;

namespace tolvanic::launch {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>& env) {
  // These pointers borrow from argv and env, which must stay unchanged until the spawn returns.
  // argv must not be empty, since args[0] names the program.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, so that stderr shares the log and not our own stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::vector<std::string> EnvironmentWithPath(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
  }
  const char* path = ::getenv("PATH");
  // With dir "/stubs" and PATH "/bin" this gives "PATH=/stubs:/bin".
  env.push_back("PATH=" + dir + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
  return env;
}

base::Result<std::string> AwaitPlatformURL(const std::string& log, std::chrono::seconds limit) {
  constexpr std::string_view kListening = "[devplatform] listening on ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = base::ReadFile(log);
    if (size_t at = text ? text->find(kListening) : std::string::npos; at != std::string::npos) {
      const size_t end = text->find('\n', at);
      // Without the newline the line may be half written, so the URL could be cut short; poll
      // again.
      if (end != std::string::npos) {
        return text->substr(at + kListening.size(), end - at - kListening.size());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::Fail("the development platform did not start");
}

}  // namespace tolvanic::launch
