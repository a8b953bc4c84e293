/*
 * Blocks loops on one condition variable, owned by the stop signal, until a deadline, a stop or an
 * early wake-up. Wakeup borrows that signal's mutex and variable, so a ticker waits for both
 * events at once, and the signal must outlive it.
 */
#include "base/stop.h"

#include <algorithm>
#include <stdexcept>

namespace tolvanic::base {

std::chrono::steady_clock::duration SecondsPeriod(int64_t seconds) {
  constexpr int64_t kMax = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(seconds, kMax));
}

void StopSignal::Raise() {
  {
    // Set under the lock, so a waiter between testing the flag and sleeping cannot miss the
    // notification.
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return raised_; });
}

void Wakeup::Request() {
  {
    std::lock_guard lock(stop_.mu_);
    pending_ = true;
  }
  // The stop's waiters all wake; those not waiting on this wake-up go back to sleep.
  stop_.cv_.notify_all();
}

Ticker::Ticker(std::chrono::steady_clock::duration period) : period_(period) {
  if (period <= std::chrono::steady_clock::duration::zero()) {
    throw std::invalid_argument("non-positive interval for NewTicker");
  }
  next_ = std::chrono::steady_clock::now() + period_;
}

bool Ticker::Wait(const StopSignal& stop) {
  // Read before waiting; afterwards a normal tick would look overdue too.
  overdue_ = std::chrono::steady_clock::now() >= next_;
  if (stop.WaitUntil(next_)) return false;
  advance();
  return true;
}

bool Ticker::Wait(Wakeup& wake) {
  const StopSignal& stop = wake.stop_;
  overdue_ = std::chrono::steady_clock::now() >= next_;
  std::unique_lock lock(stop.mu_);
  stop.cv_.wait_until(lock, next_, [&] { return stop.raised_ || wake.pending_; });
  // A stop wins over a pending wake-up.
  if (stop.raised_) return false;
  wake.pending_ = false;
  lock.unlock();
  if (std::chrono::steady_clock::now() >= next_) advance();
  return true;
}

bool Ticker::Defer(const StopSignal& stop, std::chrono::steady_clock::duration delay) {
  const auto at = std::chrono::steady_clock::now() + delay;
  if (stop.WaitUntil(at)) return false;
  next_ = at + period_;
  return true;
}

void Ticker::advance() {
  // Skip the grid points that passed while the consumer was busy: one tick was waiting
  // (this one), the rest were dropped.
  auto now = std::chrono::steady_clock::now();
  next_ += period_;
  // With period 10, next_ at 100 and now 137, next_ becomes 110, then gains (27 / 10 + 1) * 10 =
  // 30 and lands on 140, strictly after now.
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
}

}  // namespace tolvanic::base
