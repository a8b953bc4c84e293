/*
 * Keeps the latest heartbeat, cycle and error under one mutex and renders them as a single line.
 * The recording methods overwrite what was there and store the time handed in; Line works out the
 * ages against its own `now`. The error has its own slot, so a later successful heartbeat does not
 * remove it.
 */
#include "agent/service_status.h"

#include "base/text.h"

namespace tolvanic::agent {
namespace {

constexpr std::string_view kDot = " · ";

// Whole seconds with the fraction dropped: 2.9 s shows as 2. A `then` later than `now` shows as 0.
std::string ago(Clock::time_point then, Clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  return base::Sprintf("%lld s ago", static_cast<long long>(std::max<int64_t>(seconds, 0)));
}

// The first line, cut at a character boundary: the status stays one short line.
std::string shortened(std::string_view message) {
  message = message.substr(0, message.find('\n'));
  if (message.size() <= StatusBoard::kErrorShown) return std::string(message);
  // With a three-byte UTF-8 character at bytes 119 to 121, the cut moves back from 120 to 119 and
  // drops it whole. The ellipsis comes on top of the limit.
  size_t cut = StatusBoard::kErrorShown;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return std::string(message.substr(0, cut)) + "…";
}

std::string cycleText(const reporter::CycleReport& c, Clock::time_point at, Clock::time_point now) {
  const std::string head = base::Sprintf("cycle %lld: ", static_cast<long long>(c.cycle));
  if (c.skipped) return head + "skipped (maintenance) " + ago(at, now);
  // Unsent without an error counts as kept; an error makes it "not sent".
  const char* outcome = c.sent ? "sent" : c.error.empty() ? "kept" : "not sent";
  return head + base::Sprintf("%zu results %s ", c.results, outcome) + ago(at, now);
}

}  // namespace

void StatusBoard::Heartbeat(const base::Status& outcome, Clock::time_point now) {
  std::lock_guard lock(mu_);
  heartbeat_ = Event{now, outcome.has_value()};
  if (!outcome) {
    error_ = shortened(outcome.error().message());
    error_at_ = now;
  }
}

void StatusBoard::Cycle(const reporter::CycleReport& report, Clock::time_point now) {
  std::lock_guard lock(mu_);
  cycle_ = report;
  cycle_at_ = now;
}

void StatusBoard::Error(std::string_view message, Clock::time_point now) {
  std::lock_guard lock(mu_);
  error_ = shortened(message);
  error_at_ = now;
}

std::string StatusBoard::Line(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  std::string line = cycle_ ? cycleText(*cycle_, cycle_at_, now) : "no cycle yet";
  line += kDot;
  if (!heartbeat_) {
    line += "no heartbeat yet";
  } else {
    line += (heartbeat_->ok ? "heartbeat " : "heartbeat failed ") + ago(heartbeat_->at, now);
  }
  line += kDot;
  // The count is the one the last cycle reported, so it stays 0 until a cycle has been recorded.
  line += base::Sprintf("%zu kept", cycle_ ? cycle_->kept : size_t{0});
  line += kDot;
  line += error_.empty() ? "last error: none" : "last error " + ago(error_at_, now) + ": " + error_;
  return line;
}

}  // namespace tolvanic::agent
