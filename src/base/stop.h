// The stop signal (a one-shot broadcast) and the periodic ticker the loops wait on.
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
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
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

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace tolvanic::base
