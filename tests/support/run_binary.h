// Runs the built tolvanic-client (or any program) as a child process, without a shell, with
// its standard output and standard error captured apart: a whole run, or a live process a
// test waits on for a line of output and then signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tolvanic::testing {

// Returns the path of the built tolvanic-client executable.
std::string BinaryPath();
// Returns the command that runs the built executable on this machine: empty for a native
// build, the emulator (qemu-user) for a cross build.
std::vector<std::string> BinaryEmulator();

struct RunOptions {
  std::vector<std::string> args{};  // arguments after the program path
  // Run first, with the program path and args appended: {"setpriv", "--reuid=65534", ...},
  // or a shell script (sh -c SCRIPT sh) that ends with exec "$@". Looked up in PATH.
  // The built executable runs through BinaryEmulator(), after the wrapper.
  std::vector<std::string> wrapper{};
  std::string program = BinaryPath();
  // argv[0] of the program when there is no wrapper; empty means the program path.
  std::string argv0{};
  // "NAME=value" entries set on top of the inherited environment (or on an empty one).
  std::vector<std::string> env{};
  bool clear_env = false;
};

struct RunResult {
  int exit_code = -1;      // the exit status when the process exited, else -1
  int signal = 0;          // the signal that ended it, else 0
  bool timed_out = false;  // killed with SIGKILL at the deadline
  std::string out;
  std::string err;
};

// A started child process; destroying it kills (SIGKILL) and reaps a child still running.
class Process {
 public:
  // Starts the process; throws std::runtime_error when it cannot be started.
  explicit Process(const RunOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until a whole line of standard output contains `text`; returns false when the
  // output ends or the timeout passes first.
  bool WaitForLine(std::string_view text, std::chrono::milliseconds timeout);
  // Sends the signal to the process.
  void Signal(int sig);
  // Waits for the process to end and collects the rest of its output; at the timeout the
  // process is killed and the result says timed_out.
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Returns the output captured so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is ready, waiting up to `wait`; returns false once both pipes are at their end.
  bool pump(std::chrono::milliseconds wait);
  bool reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

// Runs the process to its end (killing it at the timeout) and returns what it did.
RunResult RunBinary(const RunOptions& options,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// One host directory overlaid, in a private mount namespace, by a writable layer: what the
// program writes under `target` lands in `layer`/up, and the real directory stays untouched.
struct Overlay {
  std::string target;  // host directory, such as "/etc"
  std::string layer;   // a fresh test directory; up/ and work/ are made in it
  // Directories under `target` whose host contents stay hidden (opaque in the layer), such as
  // "tolvanic-client": an agent installed on the test machine leaves its spool and cache there.
  std::vector<std::string> fresh{};
};

// Returns a wrapper (for RunOptions::wrapper) that runs the program as root in its own mount
// namespace (unshare -m, private propagation) with the overlays mounted, then execs it; makes
// the layers' fresh directories (throws when one cannot be made opaque). Any `then` argv (such as
// setpriv to drop privileges) runs between the mounts and the program.
std::vector<std::string> OverlayWrapper(const std::vector<Overlay>& overlays,
                                        const std::vector<std::string>& then = {});

}  // namespace tolvanic::testing
