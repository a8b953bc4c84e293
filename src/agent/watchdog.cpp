/*
 * Tracks when each loop last finished a round and decides from that whether to ping the service
 * manager. The loops store their times through Done, while Decide asks Stalled for the loop most
 * overdue; the times are atomics, so no lock is needed. The ping period is worked out separately,
 * from the text of the service manager's variables.
 */
#include "agent/watchdog.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/text.h"

namespace tolvanic::agent {
namespace {

long long wholeSeconds(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Accepts digits only, up to the end: "30s", "-5", " 5", "0" and a number too large for the type
// all give nullopt.
std::optional<unsigned long long> positiveDecimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  unsigned long long value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || stop != end || stop == text || value == 0) return std::nullopt;
  return value;
}

}  // namespace

LoopProgress::LoopProgress(std::vector<Loop> loops, Clock::time_point start)
    : loops_(std::move(loops)), last_(new std::atomic<Clock::rep>[loops_.size()]) {
  for (size_t i = 0; i < loops_.size(); ++i) last_[i] = start.time_since_epoch().count();
}

void LoopProgress::Done(size_t index, Clock::time_point now) {
  // Relaxed order is enough: the time stands alone and publishes no other data.
  last_[index].store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

std::optional<LoopProgress::Stall> LoopProgress::Stalled(Clock::time_point now) const {
  std::optional<Stall> worst;
  Clock::duration worst_over{};
  for (size_t i = 0; i < loops_.size(); ++i) {
    const Clock::duration since = now - Last(i);
    const Clock::duration over = since - loops_[i].allowed;
    // The overrun decides, not the idle time: 100 s against 90 allowed (10 over) beats 405 s
    // against 400 (5 over). A gap exactly as long as allowed is no stall.
    if (over > Clock::duration::zero() && (!worst || over > worst_over)) {
      worst = Stall{i, since};
      worst_over = over;
    }
  }
  return worst;
}

Watchdog::Step Watchdog::Decide(Clock::time_point now) {
  Step step;
  const auto stall = progress_.Stalled(now);
  if (stall) {
    // Only the step that enters the stall gets a line, even if another loop becomes the worst
    // later.
    if (!stalled_) {
      const LoopProgress::Loop& loop = progress_.loop(stall->index);
      step.line = base::Sprintf(
          "ERROR: watchdog: %s made no progress for %lld s (allowed %lld s); watchdog pings "
          "stop and the service manager will restart the agent\n",
          loop.name.c_str(), wholeSeconds(stall->since), wholeSeconds(loop.allowed));
    }
    stalled_ = true;
    return step;
  }
  if (stalled_)
    step.line = "[tolvanic-client] watchdog: every loop makes progress again; pings resume\n";
  stalled_ = false;
  step.ping = true;
  return step;
}

std::optional<Clock::duration> watchdogPeriod(const char* usec, const char* pid, pid_t self) {
  const auto timeout = positiveDecimal(usec);
  if (!timeout) return std::nullopt;
  if (pid != nullptr) {
    const auto owner = positiveDecimal(pid);
    if (!owner || *owner != static_cast<unsigned long long>(self)) return std::nullopt;
  }
  // Bounded both ways: a timeout of a microsecond must not make the agent spin, and one of
  // centuries must not overflow the clock.
  constexpr unsigned long long kLongest = 366ULL * 24 * 3600 * 1000000;
  // Half the timeout leaves room for a late ping: 30000000 gives 15 s, while 1 halves to 0 and is
  // raised to 1 ms.
  return std::chrono::microseconds(std::clamp(*timeout / 2, 1000ULL, kLongest));
}

}  // namespace tolvanic::agent
