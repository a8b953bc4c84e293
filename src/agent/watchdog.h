// agent: the service manager's watchdog. The agent pings it only while every loop makes
// progress, so a loop that wedges gets the agent restarted, and says which loop it was.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvanic::agent {

using Clock = std::chrono::steady_clock;

// When each loop last completed a round (a heartbeat, a reporter cycle, a task poll).
// Thread-safe: the loops record, the watchdog reads.
class LoopProgress {
 public:
  struct Loop {
    std::string name;         // as the guard names it, e.g. "heartbeat-loop"
    Clock::duration allowed;  // the longest a live loop goes between two rounds
  };
  struct Stall {
    size_t index;           // the loop
    Clock::duration since;  // since its last round
  };

  // Starts every loop's count at `start`, as if each had just completed a round.
  LoopProgress(std::vector<Loop> loops, Clock::time_point start);

  // Records that loop `index` completed a round at `now`.
  void Done(size_t index, Clock::time_point now);
  // Returns the loop furthest past its allowed gap at `now`, or nullopt when none is past.
  std::optional<Stall> Stalled(Clock::time_point now) const;
  const Loop& loop(size_t index) const { return loops_[index]; }
  size_t size() const { return loops_.size(); }
  // Returns the time of loop `index`'s last round. Async-signal-safe.
  Clock::time_point Last(size_t index) const {
    return Clock::time_point{Clock::duration(last_[index].load(std::memory_order_relaxed))};
  }

 private:
  std::vector<Loop> loops_;
  std::unique_ptr<std::atomic<Clock::rep>[]> last_;  // ticks of Clock, per loop
};

// Decides, ping by ping, whether to tell the service manager the agent is alive. Used by
// one thread.
class Watchdog {
 public:
  struct Step {
    bool ping = false;  // send WATCHDOG=1
    std::string line;   // print first when not empty
  };

  explicit Watchdog(const LoopProgress& progress) : progress_(progress) {}

  // Pings while no loop is past its allowed gap. The first step without a ping carries the
  // line naming the stalled loop; the first ping after it, a line saying it resumed.
  Step Decide(Clock::time_point now);

 private:
  const LoopProgress& progress_;
  bool stalled_ = false;
};

// Returns the ping period the service manager asks of this process: half the timeout in
// `usec` (WATCHDOG_USEC). Nullopt when no watchdog is asked for: `usec` absent or not a
// positive decimal number, or `pid` (WATCHDOG_PID, null when unset) naming another process.
std::optional<Clock::duration> watchdogPeriod(const char* usec, const char* pid, pid_t self);

}  // namespace tolvanic::agent
