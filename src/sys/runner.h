// sys: where the agent touches the OS and the network. This header: running external
// commands without a shell (PATH lookup that refuses relative entries, output captured in
// write order, SIGKILL at a deadline, a cap on children alive at once, no zombie and no
// leaked descriptor on any path, the process groups of running commands known and killed
// when the agent ends).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvanic::sys {

// Output beyond this is read and dropped, so a command that floods its output cannot make
// the agent allocate without limit. Every result the agent builds reads far less.
inline constexpr size_t kDefaultOutputCap = 4 << 20;

struct Command {
  std::vector<std::string> argv{};  // argv[0] is looked up in PATH
  // Zero means no deadline; otherwise the process is killed with SIGKILL when it passes.
  std::chrono::milliseconds timeout{0};
  // Capture standard output only; standard error is read apart and dropped.
  bool stdout_only = false;
  size_t output_cap = kDefaultOutputCap;
};

struct CommandResult {
  bool started = false;       // false: the command could not be started, see start_error
  std::string start_error{};  // e.g. exec: "sudo": executable file not found in $PATH
  std::string output{};       // captured output (stdout and stderr in write order)
  int exit_code = -1;         // exit status when the process ended normally, else -1
  int signal = 0;             // the signal that ended the process, else 0

  // Returns whether the command started and exited with status 0.
  bool Ok() const { return started && signal == 0 && exit_code == 0; }
  // Returns the failure text: the start error, "exit status N" or "signal: killed".
  std::string ErrorText() const;
};

// Runs the command to its end (and to the end of its output) and returns what happened.
// stdin is /dev/null, stdout and stderr go to the capture, and no other descriptor of the
// agent reaches the child; environment and working directory are inherited. When
// MaxCommandsAlive() commands are running, waits for one of them to end before starting.
// A child killed at its deadline that does not die within a bound (stuck in the kernel) is
// reported as killed and reaped later in the background; until it is, the same program with
// the same arguments is not started again and is reported as killed at once. Thread-safe.
CommandResult RunCommand(const Command& command);

// Returns whether `pgid` is the process group of a command RunCommand started and whose first
// process has not been reaped: every command runs as the leader of a group of its own, and
// what it starts stays in that group unless it leaves. A command being started at the moment
// is waited for, briefly. Thread-safe.
bool IsCommandGroup(pid_t pgid);

// Sends SIGKILL to the process group of every command still running, and holds back any
// command that would start after, for the agent's last moment before it exits. Thread-safe;
// waits briefly for commands being started, never for one to end.
void KillCommandGroups();

// Returns the most commands RunCommand keeps alive at once: a few per processor the agent
// may run on, with a floor.
size_t MaxCommandsAlive();

// Finds the program in PATH as the agent does: a name with a slash is used as it is;
// otherwise the PATH entries are tried in order and a match found only through a relative
// entry is refused. Returns the path or the error.
base::Result<std::string> LookPath(const std::string& name);

}  // namespace tolvanic::sys
