// agent: the one-line status the service manager shows (`systemctl status`): the last
// reporter cycle, the last heartbeat, the evidence kept and the last error.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/watchdog.h"
#include "reporter/reporter.h"

namespace tolvanic::agent {

// Collects what the loops tell and renders the status line. Thread-safe.
class StatusBoard {
 public:
  // Records a heartbeat's outcome at `now`; a failure also becomes the last error.
  void Heartbeat(const base::Status& outcome, Clock::time_point now);
  // Records a reporter cycle at `now` (its error reaches Error through the error sink).
  void Cycle(const reporter::CycleReport& report, Clock::time_point now);
  // Records an error at `now` (the first line of its message, at most kErrorShown bytes).
  void Error(std::string_view message, Clock::time_point now);

  // Returns the line, e.g. "cycle 42: 12 results sent 3 s ago · heartbeat 2 s ago · 0 kept ·
  // last error: none".
  std::string Line(Clock::time_point now) const;

  static constexpr size_t kErrorShown = 120;

 private:
  struct Event {
    Clock::time_point at;
    bool ok = true;
  };

  mutable std::mutex mu_;
  std::optional<reporter::CycleReport> cycle_;
  Clock::time_point cycle_at_{};
  std::optional<Event> heartbeat_;
  std::string error_;
  Clock::time_point error_at_{};
};

}  // namespace tolvanic::agent
