/*
 * Starts a program with chosen arguments, environment and signal state, and collects its output
 * through two non-blocking pipes. The Process constructor spawns it, and pump does one round:
 * wait, move ready output into the buffers, check for the exit. WaitForLine and Wait repeat pump
 * against a deadline. The pipes are read only inside those calls, so a child that fills one blocks
 * until the test calls again. OverlayWrapper builds a command prefix that runs a program over
 * throw-away mounts.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace tolvanic::testing {
namespace {

using Clock = std::chrono::steady_clock;

// "A=1" gives "A"; an entry without '=' is returned whole.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> buildEnv(const RunOptions& options) {
  std::vector<std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& entry : options.env) {
    // Drops an inherited or earlier entry of the same name, so the last one wins: "A=1" followed
    // by "A=2" leaves just "A=2".
    std::erase_if(env, [&](const std::string& old) { return nameOf(old) == nameOf(entry); });
    env.push_back(entry);
  }
  return env;
}

// The pointers lead into the strings of texts, which must stay alive and unchanged until the
// spawn. The closing null ends the list for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Appends what the descriptor holds now; closes it and sets it to -1 at its end.
void readReady(int& fd, std::string& into) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty for now. This return relies on O_NONBLOCK; on a blocking descriptor the loop would
    // hang in read.
    if (n < 0 && errno == EAGAIN) return;
    ::close(fd);
    fd = -1;
    return;
  }
}

// A single quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoteForShell(const std::string& text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

}  // namespace

std::string BinaryPath() {
#ifdef TOLVANIC_BINARY
  return TOLVANIC_BINARY;
#else
  return "";
#endif
}

std::vector<std::string> BinaryEmulator() {
  std::vector<std::string> emulator;
#ifdef TOLVANIC_BINARY_EMULATOR
  // A CMake list: the emulator and its options, separated by ';'.
  std::string_view rest = TOLVANIC_BINARY_EMULATOR;
  while (!rest.empty()) {
    // Without another ';' find gives npos, which min turns into the rest's length. Empty elements
    // are skipped, so "a;;b" gives "a" and "b".
    const size_t end = std::min(rest.find(';'), rest.size());
    if (end > 0) emulator.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
#endif
  return emulator;
}

Process::Process(const RunOptions& options) {
  std::vector<std::string> argv = options.wrapper;
  // Only the tested binary goes through the emulator; other programs run directly.
  const std::vector<std::string> emulator =
      options.program == BinaryPath() ? BinaryEmulator() : std::vector<std::string>{};
  argv.insert(argv.end(), emulator.begin(), emulator.end());
  // qemu-user's -0 sets the program's argv[0].
  if (!emulator.empty() && !options.argv0.empty()) argv.insert(argv.end(), {"-0", options.argv0});
  if (argv.empty()) {
    argv.push_back(options.argv0.empty() ? options.program : options.argv0);
  } else {
    argv.push_back(options.program);
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // Run directly, the file to start and argv[0] may differ, which is how argv0 takes effect.
  // Otherwise the first word of the wrapper or emulator is started.
  const std::string file = options.wrapper.empty() && emulator.empty() ? options.program : argv[0];
  std::vector<std::string> env = buildEnv(options);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec removes the child's original pipe ends; just the copies made by dup2 survive as
  // its stdout and stderr.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The child starts with default signal dispositions and an empty mask, whatever the test
  // program has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto args = pointers(argv);
  auto envp = pointers(env);
  // posix_spawnp returns the error number instead of setting errno, so the message below is built
  // from rc.
  int rc = ::posix_spawnp(&pid_, file.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) {
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error("cannot start " + file + ": " + std::strerror(rc));
  }
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  // A pidfd becomes readable when the process exits, which lets one poll watch output and exit
  // together. If the call fails it is -1 and pump polls in short slices.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Process::~Process() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  for (int fd : {out_fd_, err_fd_, pidfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Process::reap(bool block) {
  // Once reaped, the process id may be reused, so it must not be waited for or signalled again.
  if (exited_) return true;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) exited_ = true;
  return exited_;
}

bool Process::pump(std::chrono::milliseconds wait) {
  if (exited_) {
    // Everything the process wrote is in the pipes by now; a descendant that inherited them
    // may keep them open, so read what is there and do not wait for their end.
    if (out_fd_ >= 0) readReady(out_fd_, out_);
    if (err_fd_ >= 0) readReady(err_fd_, err_);
    return false;
  }
  pollfd fds[3];
  nfds_t n = 0;
  for (int fd : {out_fd_, err_fd_, pidfd_}) {
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  }
  // Without a pidfd the wait is sliced so the exit is noticed.
  int ms = static_cast<int>(pidfd_ >= 0 ? wait.count() : std::min<long>(wait.count(), 20));
  if (::poll(fds, n, ms) < 0 && errno != EINTR) return false;
  if (out_fd_ >= 0) readReady(out_fd_, out_);
  if (err_fd_ >= 0) readReady(err_fd_, err_);
  // The exit is checked after reading, so output written in between is still in the pipes. The
  // next pump collects it, which is why callers pump once more after the exit.
  reap(false);
  return true;
}

bool Process::WaitForLine(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // An offset stays valid when out_ grows and moves. Only complete lines are searched, and each
  // call starts from the beginning, so a line printed earlier matches at once.
  size_t scanned = 0;
  bool ended = false;
  for (;;) {
    for (size_t end; (end = out_.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
      if (std::string_view(out_).substr(scanned, end - scanned).find(text) != std::string::npos) {
        return true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (ended || left.count() <= 0) return false;
    // When pump reports the end, the loop scans once more before giving up, so a line from the
    // last read is still found.
    ended = !pump(left);
  }
}

void Process::Signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

RunResult Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  RunResult result;
  while (!exited_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      reap(true);
      result.timed_out = true;
      break;
    }
    pump(left);
  }
  // Collects what was left in the pipes at the exit, or at the kill after a timeout.
  pump(std::chrono::milliseconds(0));
  if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
  result.out = out_;
  result.err = err_;
  return result;
}

RunResult RunBinary(const RunOptions& options, std::chrono::milliseconds timeout) {
  Process process(options);
  return process.Wait(timeout);
}

std::vector<std::string> OverlayWrapper(const std::vector<Overlay>& overlays,
                                        const std::vector<std::string>& then) {
  // With -e a failed mkdir or mount ends the script before the program can run on the real
  // directories.
  std::string script = "set -e\n";
  for (const auto& overlay : overlays) {
    std::string up = overlay.layer + "/up";
    std::string work = overlay.layer + "/work";
    for (const auto& fresh : overlay.fresh) {
      const std::string dir = up + "/" + fresh;
      std::filesystem::create_directories(dir);
      // The opaque mark makes overlayfs hide the lower directory's contents, so the program sees
      // this one empty.
      if (::setxattr(dir.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
        throw std::runtime_error("cannot make " + dir + " opaque: " + std::strerror(errno));
      }
    }
    script += "mkdir -p " + quoteForShell(up) + " " + quoteForShell(work) + "\n";
    script += "mount -t overlay overlay -o " +
              quoteForShell("lowerdir=" + overlay.target + ",upperdir=" + up + ",workdir=" + work) +
              " " + quoteForShell(overlay.target) + "\n";
  }
  script += "exec \"$@\"\n";
  // The private mount namespace keeps the overlays out of the rest of the system. The final "sh"
  // becomes $0, so "$@" holds exactly the words appended after it.
  std::vector<std::string> wrapper = {"unshare", "-m", "--propagation", "private",
                                      "sh",      "-c", script,          "sh"};
  wrapper.insert(wrapper.end(), then.begin(), then.end());
  return wrapper;
}

}  // namespace tolvanic::testing
