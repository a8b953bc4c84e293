// The stop signal (a one-shot broadcast), the periodic ticker the loops wait on and the wake-up
// that fires a ticker early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolvanic::base {

// Returns the period of a whole number of seconds, capped at 100 years so the clock arithmetic
// cannot overflow; zero and negative values stay as they are (the Ticker refuses them).
std::chrono::steady_clock::duration SecondsPeriod(int64_t seconds);

// One-shot broadcast: raised once, never reset. Thread-safe.
class StopSignal {
 public:
  // Raises the signal and wakes every waiter; later calls do nothing.
  void Raise();
  bool Raised() const;
  // Waits until the signal is raised or the time point passes; returns whether it was raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class Wakeup;
  friend class Ticker;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// A request that a Ticker fire now, before its next grid point (the daemon's SIGHUP asks the
// task poll for a fetch at once). Bound to the stop signal its ticker waits on; requests made
// while the consumer is busy are kept until its next wait, several as one. Thread-safe.
class Wakeup {
 public:
  explicit Wakeup(const StopSignal& stop) : stop_(stop) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Makes the current or next Ticker::Wait given this wake-up return true at once.
  void Request();

 private:
  friend class Ticker;

  const StopSignal& stop_;
  bool pending_ = false;  // guarded by stop_.mu_
};

// Fires every period on a fixed grid, the first tick one full period after construction.
// Ticks never pile up: a consumer that falls behind finds at most one tick waiting and then
// goes back to the grid. Used by one thread.
class Ticker {
 public:
  // Throws std::invalid_argument for a period of zero or less (the loops' guard reports it).
  explicit Ticker(std::chrono::steady_clock::duration period);

  // Waits for the next tick or the stop signal; returns true on a tick, false on stop.
  bool Wait(const StopSignal& stop);
  // As Wait on the wake-up's stop signal, and also returns true as soon as a wake-up is
  // requested; the grid stays where it was, so the next tick comes when it would have (a
  // wake-up at or past a grid point also serves that tick).
  bool Wait(Wakeup& wake);
  // Whether the tick the last Wait returned was already due when Wait was called: the consumer
  // fell behind the grid (a round that took longer than the period).
  bool Overdue() const { return overdue_; }
  // Waits `delay` or until the stop signal (false on stop), then moves the grid so the next tick
  // comes one period after the wait: a late round started at a random moment keeps a whole
  // period to the next one, and the consumers that fell behind together stay apart.
  bool Defer(const StopSignal& stop, std::chrono::steady_clock::duration delay);

 private:
  // Moves the next tick to the first grid point after now.
  void advance();

  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  bool overdue_ = false;
};

}  // namespace tolvanic::base
