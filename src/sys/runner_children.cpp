#include "sys/runner_children.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "sys/runner.h"

namespace tolvanic::sys {
namespace {

// Most commands the agent starts (systemctl, docker through sudo, a custom shell) spend
// their time waiting on a daemon or on I/O, so a few per processor keep the machine busy
// without thousands of monitors forking thousands of processes in one instant; the floor
// keeps a one- or two-processor host from serialising slow tools.
constexpr size_t kChildrenPerProcessor = 4;
constexpr size_t kMinChildrenAlive = 16;

// How often the reaper looks at the killed children it holds.
constexpr auto kReapPoll = std::chrono::seconds(1);

// How long a look at the groups waits for commands being started: a spawn takes well under a
// millisecond, unless the kernel holds its exec (a program on a hung mount). Past it the look
// goes on without them.
constexpr auto kStartWait = std::chrono::milliseconds(200);

class Slots {
 public:
  explicit Slots(size_t n) : free_(n) {}
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

// Never destroyed: a detached thread may still use it while the process exits.
Slots& slots() {
  static Slots& s = *new Slots(MaxCommandsAlive());
  return s;
}

class Reaper {
 public:
  void adopt(pid_t pid, std::string command) {
    std::lock_guard lock(mu_);
    children_.push_back({pid, std::move(command)});
    if (running_) return;
    try {
      std::thread([this] { loop(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread to spare now: the next adoption tries again.
    }
  }

  bool holds(const std::string& command) {
    std::lock_guard lock(mu_);
    return std::any_of(children_.begin(), children_.end(),
                       [&](const Stuck& child) { return child.command == command; });
  }

 private:
  struct Stuck {
    pid_t pid;
    std::string command;
  };

  // Polls rather than blocks, so a child that never leaves the kernel holds no thread in a
  // wait; the thread ends once every child it held is reaped.
  void loop() {
    for (;;) {
      std::this_thread::sleep_for(kReapPoll);
      std::lock_guard lock(mu_);
      std::erase_if(children_, [](const Stuck& child) {
        int status;
        return reapCommand(child.pid, status, false);
      });
      if (children_.empty()) {
        running_ = false;
        return;
      }
    }
  }

  std::mutex mu_;
  std::vector<Stuck> children_;
  bool running_ = false;
};

// The process groups of the commands whose first process is not reaped yet.
class Groups {
 public:
  std::shared_timed_mutex& starting() { return starting_; }

  void add(pid_t pgid) {
    std::lock_guard lock(mu_);
    // The agent is ending: a command that started despite the wait goes at once.
    if (closed_) ::kill(-pgid, SIGKILL);
    pids_.insert(pgid);
  }
  void remove(pid_t pgid) {
    std::lock_guard lock(mu_);
    pids_.erase(pgid);
  }
  bool holds(pid_t pgid) {
    std::unique_lock wait(starting_, kStartWait);
    std::lock_guard lock(mu_);
    return pids_.contains(pgid);
  }
  void killAll() {
    // Kept locked until the process ends, so no command starts after the kill.
    std::unique_lock wait(starting_, kStartWait);
    wait.release();
    std::lock_guard lock(mu_);
    closed_ = true;
    for (pid_t pgid : pids_) ::kill(-pgid, SIGKILL);
  }

 private:
  std::shared_timed_mutex starting_;
  std::mutex mu_;
  std::unordered_set<pid_t> pids_;
  bool closed_ = false;
};

// Never destroyed, like the other lists here.
Groups& groups() {
  static Groups& g = *new Groups;
  return g;
}

Reaper& reaper() {
  static Reaper& r = *new Reaper;
  return r;
}

size_t processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

}  // namespace

size_t MaxCommandsAlive() {
  static const size_t n = std::max(kMinChildrenAlive, kChildrenPerProcessor * processorCount());
  return n;
}

CommandStart::CommandStart() : lock_(groups().starting()) {}

void CommandStart::listed(pid_t pid) { groups().add(pid); }

bool reapCommand(pid_t pid, int& status, bool block) {
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT: the child stays unreaped, its number held, until its group is off the list.
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r == 0 && info.si_pid != pid) return false;  // still running
  groups().remove(pid);
  if (r < 0) return true;  // not our child (any more): nothing to reap
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

bool IsCommandGroup(pid_t pgid) { return pgid > 0 && groups().holds(pgid); }

void KillCommandGroups() { groups().killAll(); }

ChildSlot::ChildSlot() { slots().acquire(); }
ChildSlot::~ChildSlot() { slots().release(); }

void adoptKilledChild(pid_t pid, std::string command) { reaper().adopt(pid, std::move(command)); }

bool IsCommandStuck(const std::string& command) { return reaper().holds(command); }

}  // namespace tolvanic::sys
