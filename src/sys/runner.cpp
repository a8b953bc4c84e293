#include "sys/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "sys/runner_children.h"

extern char** environ;

namespace tolvanic::sys {
namespace {

using Clock = std::chrono::steady_clock;

base::Error execError(const std::string& name, const std::string& reason) {
  return base::Error("exec: " + base::Quote(name) + ": " + reason);
}

// Returns 0 when the file is a regular executable for us, else the errno value.
int checkExecutable(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return errno;
  if (S_ISDIR(st->st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int err = errno;
  // Some file systems refuse the access check itself; the mode bits decide then.
  if (err == ENOSYS || err == EPERM) return (st->st_mode & 0111) != 0 ? 0 : EACCES;
  return err;
}

using base::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Opens a close-on-exec pipe whose ends are above the standard descriptors, so that the
// child's dup2 onto 0, 1 or 2 never meets one of them (an agent started with a closed
// standard descriptor would otherwise get it back from pipe2). Returns 0 or the errno value.
int openPipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe = Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    *end = UniqueFd(moved);
  }
  return 0;
}

// posix_spawn's file actions and attributes, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Sets stdin to /dev/null, stdout to out_fd and stderr to err_fd, and closes every other
  // descriptor in the child; the child starts with no blocked signal (the agent blocks
  // SIGINT/SIGTERM for its own waiting) and SIGPIPE at its default, as a program started from
  // a shell expects.
  int Prepare(int out_fd, int err_fd) {
    int err = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    // Closed in the child rather than trusting close-on-exec: libraries (TLS, HTTP) open
    // sockets without it, and a background process left by a custom command would keep them.
    if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (err != 0) return err;
    sigset_t mask;
    sigemptyset(&mask);
    ::posix_spawnattr_setsigmask(&attr_, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    // Its own process group, so the kill at the deadline also reaches what it started in the
    // background (a custom command's "sleep 600 &" holding our pipe open).
    ::posix_spawnattr_setpgroup(&attr_, 0);
    return ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads a pipe until end of file, keeping at most `cap` bytes in `sink` (or none when sink
// is null).
struct Drain {
  UniqueFd fd;
  std::string* sink;
  size_t cap;
  bool open = true;

  void ReadOnce() {
    // A quarter of a pipe's capacity: the stack pages it touches stay with the thread (the
    // process's main thread, a loop) for good, and a larger output just takes a few reads more.
    char buf[16384];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      open = false;
      fd.reset();
      return;
    }
    if (sink != nullptr && sink->size() < cap) {
      sink->append(buf, std::min(static_cast<size_t>(n), cap - sink->size()));
    }
  }
};

// How long, from a kill, the output may stay open and the child may take to die before it is
// left to the reaper. A killed process normally ends at once; one stuck in the kernel (a reader
// of a hung mount) may never, and costs its deadline and this grace once, not once per wait.
constexpr auto kKillGrace = std::chrono::seconds(2);

// Returns the poll timeout until the deadline, rounded up so we never wake just before it.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Kills and reaps the child at the end of every run, whatever path leads there.
class Child {
 public:
  Child(pid_t pid, std::string command) : pid_(pid), command_(std::move(command)) {}
  ~Child() {
    if (reaped_) return;
    Kill();
    WaitKilled();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Kills the child's process group unless the child was reaped already (while unreaped,
  // its pid, and so the group id, cannot be reused).
  void Kill() {
    if (reaped_) return;
    if (!killed_at_) killed_at_ = Clock::now();
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  // Waits, without limit, until the child has ended.
  void Wait() {
    if (!reaped_) reaped_ = reapCommand(pid_, status_, true);
  }
  // Returns whether the child ended by the time given. Children normally end right after
  // their output closes, so the checks start a millisecond apart and back off to 50 ms.
  bool WaitUntil(Clock::time_point limit) {
    auto pause = std::chrono::milliseconds(1);
    while (!TryWait()) {
      if (Clock::now() >= limit) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, limit - Clock::now()));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
  }
  // Waits a bounded time for a killed child; one still alive then goes to the background
  // reaper and counts as killed.
  void WaitKilled() {
    if (WaitUntil(killed_at_.value_or(Clock::now()) + kKillGrace)) return;
    adoptKilledChild(pid_, std::move(command_));
    status_ = SIGKILL;  // the wait status of a process ended by SIGKILL
    reaped_ = true;
  }
  int status() const { return status_; }

 private:
  // Returns whether the child has ended, without blocking.
  bool TryWait() {
    if (!reaped_) reaped_ = reapCommand(pid_, status_, false);
    return reaped_;
  }

  pid_t pid_;
  std::string command_;  // what it runs, for the reaper
  int status_ = 0;
  bool reaped_ = false;
  std::optional<Clock::time_point> killed_at_;
};

// Waits for a child that closed its output, killing it at the deadline if one is set.
void waitForExit(Child& child, std::optional<Clock::time_point> deadline, bool killed) {
  if (!killed && !deadline) {
    child.Wait();
    return;
  }
  if (!killed && child.WaitUntil(*deadline)) return;
  child.Kill();
  child.WaitKilled();
}

// Reads every open pipe to its end, killing the child once the deadline passes. Returns
// whether the kill was sent.
bool readUntilEnd(std::vector<Drain>& drains, Child& child,
                  std::optional<Clock::time_point> deadline) {
  bool killed = false;
  std::optional<Clock::time_point> give_up;
  while (true) {
    std::vector<pollfd> fds;
    std::vector<Drain*> open;
    for (Drain& d : drains) {
      if (!d.open) continue;
      fds.push_back({d.fd.get(), POLLIN, 0});
      open.push_back(&d);
    }
    if (fds.empty()) return killed;
    int timeout = -1;
    if (deadline && !killed) {
      timeout = msUntil(*deadline);
      if (timeout == 0) {
        child.Kill();
        killed = true;
        give_up = Clock::now() + kKillGrace;
      }
    }
    if (give_up) {
      // A process that left the group (setsid) may still hold the pipe: stop reading after
      // the grace rather than wait on it for ever.
      timeout = msUntil(*give_up);
      if (timeout == 0) return killed;
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; end the run rather than spin.
      child.Kill();
      return true;
    }
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents != 0) open[i]->ReadOnce();
    }
  }
}

// Returns the lower-case description of a signal as in "signal: killed".
std::string signalText(int sig) {
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return "signal " + std::to_string(sig);
  std::string text = descr;
  // "Killed" becomes "killed", but "I/O possible" keeps its capitals.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

CommandResult startFailure(std::string message) {
  CommandResult result;
  result.start_error = std::move(message);
  return result;
}

// The program and its arguments as one text, NUL-separated so no two commands share it.
std::string commandKey(const std::string& path, const std::vector<std::string>& argv) {
  std::string key = path;
  for (const std::string& arg : argv) key.append(1, '\0').append(arg);
  return key;
}

}  // namespace

std::string CommandResult::ErrorText() const {
  if (!started) return start_error;
  if (signal != 0) return "signal: " + signalText(signal);
  if (exit_code != 0) return "exit status " + std::to_string(exit_code);
  return "";
}

base::Result<std::string> LookPath(const std::string& name) {
  struct stat st;
  if (name.find('/') != std::string::npos) {
    int err = checkExecutable(name, &st);
    if (err == 0) return name;
    if (err == ENOENT || err == ENOTDIR) {
      return base::Fail(execError(name, base::PathError("stat", name, err).message()));
    }
    return base::Fail(execError(name, base::ErrnoText(err)));
  }
  const char* env = ::getenv("PATH");
  std::string path_list = env != nullptr ? env : "";
  bool relative_match = false;
  if (!name.empty() && !path_list.empty()) {
    for (std::string_view entry : base::Split(path_list, ':')) {
      std::string dir = entry.empty() ? "." : std::string(entry);
      std::string candidate = dir.ends_with('/') ? dir + name : dir + "/" + name;
      if (checkExecutable(candidate, &st) != 0) continue;
      // A relative entry would run whatever the working directory holds: use only an
      // absolute match, and say why when nothing else was found.
      if (dir.front() != '/') {
        relative_match = true;
        continue;
      }
      return candidate;
    }
  }
  if (relative_match) {
    return base::Fail(execError(name, "cannot run executable found relative to current directory"));
  }
  return base::Fail(execError(name, "executable file not found in $PATH"));
}

CommandResult RunCommand(const Command& command) {
  if (command.argv.empty()) return startFailure("exec: no command");
  auto path = LookPath(command.argv[0]);
  if (!path) return startFailure(path.error().message());
  std::string key = commandKey(*path, command.argv);
  if (IsCommandStuck(key)) {
    // An earlier run is still stuck in the kernel after its kill: this one ends as that one
    // did, without leaving another process behind.
    CommandResult result;
    result.started = true;
    result.signal = SIGKILL;
    return result;
  }
  // Taken before the pipes are opened, so commands waiting for a place hold no descriptor.
  ChildSlot slot;

  Pipe out, err_pipe;
  int err = openPipe(out);
  if (err == 0 && command.stdout_only) err = openPipe(err_pipe);
  if (err != 0) return startFailure("fork/exec " + *path + ": " + base::ErrnoText(err));

  SpawnSetup setup;
  err =
      setup.Prepare(out.write.get(), command.stdout_only ? err_pipe.write.get() : out.write.get());
  std::vector<char*> argv;
  for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (err == 0) {
    CommandStart start;
    err = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (err == 0) start.listed(pid);
  }
  if (err != 0) return startFailure("fork/exec " + *path + ": " + base::ErrnoText(err));

  // Deadline from the start, as a command's time limit covers its whole run.
  std::optional<Clock::time_point> deadline;
  if (command.timeout.count() > 0) deadline = Clock::now() + command.timeout;

  Child child(pid, std::move(key));
  CommandResult result;
  result.started = true;
  // Our copies of the write ends must go, or the pipes would never reach end of file.
  out.write.reset();
  err_pipe.write.reset();
  std::vector<Drain> drains;
  drains.push_back(Drain{std::move(out.read), &result.output, command.output_cap});
  if (command.stdout_only) drains.push_back(Drain{std::move(err_pipe.read), nullptr, 0});
  bool killed = readUntilEnd(drains, child, deadline);
  waitForExit(child, deadline, killed);

  int status = child.status();
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace tolvanic::sys
