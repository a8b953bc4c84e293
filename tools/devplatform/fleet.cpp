/*
 * Records what a fleet asked of the platform and how it was answered, and works out the waits that
 * hold the fleet to a rate. CycleOf pulls a cycle number out of an evidence body, FleetRecord
 * tallies it per host, and Json derives gaps and repeats from the tally. RateLimit keeps separate
 * state under its own lock and adapts from one second to the next as Admit is called. Times come
 * in from the caller as whole seconds, so nothing here reads a clock.
 */
#include "devplatform/fleet.h"

#include <algorithm>
#include <cmath>
#include <charconv>

namespace tolvanic::devplatform {
namespace {

// Looks for the marker in one result's value (the custom check writes "exit=0 ... | <output>").
std::optional<int64_t> cycleIn(const base::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  const size_t at = text.find(kCycleMarker);
  if (at == std::string::npos) return std::nullopt;
  const char* first = text.data() + at + kCycleMarker.size();
  const char* last = text.data() + text.size();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(first, last, n);
  // from_chars stops at the first non-digit, so "fleet-cycle 42 ok" gives 42. A missing or
  // overflowing number sets ec.
  if (ec != std::errc() || end == first || n < 1 || n > kMaxCycle) return std::nullopt;
  return n;
}

}  // namespace

std::optional<int64_t> CycleOf(const base::Json& evidence) {
  if (!evidence.is_object()) return std::nullopt;
  auto monitors = evidence.find("monitors");
  if (monitors == evidence.end() || !monitors->is_array()) return std::nullopt;
  for (const base::Json& result : *monitors) {
    if (!result.is_object()) continue;
    if (auto value = result.find("value"); value != result.end()) {
      // A marker with an unusable number does not end the search; the next result is tried.
      if (auto n = cycleIn(*value)) return n;
    }
  }
  return std::nullopt;
}

void FleetRecord::Count(Kind kind, Answer answer, int64_t now) {
  std::lock_guard lock(mu_);
  // A row is added only when time moves forward, so the list stays ascending and seconds without
  // requests have no row. Counters lie flat by kind, then answer: kHeartbeat (2) with kLimited (1)
  // is index 2 * 4 + 1 = 9. The trimming loop cannot empty the list, as the newest row is never
  // older than `now`.
  if (seconds_.empty() || seconds_.back().first < now) {
    seconds_.push_back({now, Counts{}});
  }
  // A clock step back lands in the newest second rather than reordering the list.
  seconds_.back().second[static_cast<size_t>(kind) * kAnswers + static_cast<size_t>(answer)]++;
  while (seconds_.front().first <= now - kMaxRecordSeconds) seconds_.pop_front();
}

// Call with mu_ held. Names alike in their first kMaxHostBytes share one record. Returns null for
// a new name once the table is full, so callers must check; known hosts are still found.
FleetRecord::Host* FleetRecord::host(std::string_view name) {
  name = name.substr(0, kMaxHostBytes);
  if (auto it = hosts_.find(name); it != hosts_.end()) return &it->second;
  if (hosts_.size() >= kMaxFleetHosts) return nullptr;
  return &hosts_[std::string(name)];
}

void FleetRecord::Registered(std::string_view name, int64_t now) {
  std::lock_guard lock(mu_);
  if (Host* h = host(name)) {
    ++h->Registrations;
    h->RegisteredAt = now;
  }
}

void FleetRecord::Heartbeat(std::string_view name, int64_t now) {
  std::lock_guard lock(mu_);
  if (Host* h = host(name)) h->HeartbeatAt = now;
}

void FleetRecord::Evidence(std::string_view name, int64_t timestamp, std::optional<int64_t> cycle,
                           int64_t now) {
  std::lock_guard lock(mu_);
  Host* h = host(name);
  if (h == nullptr) return;
  ++h->Evidence;
  h->EvidenceAt = now;
  // Evidence that arrives late must not move the newest timestamp back.
  h->EvidenceTimestamp = std::max(h->EvidenceTimestamp, timestamp);
  if (cycle) h->Cycles[*cycle]++;
}

void FleetRecord::Clear() {
  std::lock_guard lock(mu_);
  seconds_.clear();
  hosts_.clear();
}

base::Json FleetRecord::Json() const {
  // Copied under the lock and written out after it: every request counts itself under this
  // lock, and 500 hosts take long enough to write that holding it stalled the platform for a
  // second whenever the fleet tool looked.
  std::deque<std::pair<int64_t, Counts>> seconds_copy;
  std::map<std::string, Host, std::less<>> hosts_copy;
  {
    std::lock_guard lock(mu_);
    seconds_copy = seconds_;
    hosts_copy = hosts_;
  }
  base::Json seconds = base::Json::array();
  for (const auto& [t, counts] : seconds_copy) {
    base::Json row = base::Json::array({t});
    for (int64_t n : counts) row.push_back(n);
    seconds.push_back(std::move(row));
  }
  base::Json hosts = base::Json::object();
  for (const auto& [name, h] : hosts_copy) {
    base::Json missing = base::Json::array();
    int64_t duplicates = 0, expected = 1, missing_count = 0;
    for (const auto& [cycle, times] : h.Cycles) {
      // Keys ascend from 1, so `expected` never passes `cycle`. For cycles 1, 2 and 5, with 5
      // received twice, `expected` is 3 on reaching 5: two are missing, 3 and 4 are listed, and
      // one is a duplicate. The subtraction keeps the count full when the list stops at its limit.
      missing_count += cycle - expected;
      for (; expected < cycle && missing.size() < kMaxListedMissing; ++expected) {
        missing.push_back(expected);
      }
      expected = cycle + 1;
      duplicates += times - 1;
    }
    hosts[name] = {{"registrations", h.Registrations},
                   {"registered_at", h.RegisteredAt},
                   {"heartbeat_at", h.HeartbeatAt},
                   {"evidence_at", h.EvidenceAt},
                   {"evidence_timestamp", h.EvidenceTimestamp},
                   {"evidence", h.Evidence},
                   {"cycles", h.Cycles.size()},
                   {"max_cycle", h.Cycles.empty() ? 0 : h.Cycles.rbegin()->first},
                   {"duplicates", duplicates},
                   {"missing_count", missing_count},
                   {"missing", std::move(missing)}};
  }
  return {{"seconds", std::move(seconds)}, {"hosts", std::move(hosts)}};
}

// Restarts the adaptation but keeps longest_, since clients refused under the old rate may still
// be waiting.
void RateLimit::Set(int64_t rate) {
  std::lock_guard lock(mu_);
  rate_ = rate;
  taken_ = 0;
  refused_ = 0;
  wait_ = 1;
}

int64_t RateLimit::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

int64_t RateLimit::LongestWait() const {
  std::lock_guard lock(mu_);
  return longest_;
}

void RateLimit::advance(int64_t now) {
  if (now == second_) return;
  // Only the second just before tells how the fleet answers the wait now; a second without a
  // request asked for less than the rate.
  const bool quiet = now != second_ + 1 || taken_ + refused_ < rate_;
  // At rate 100, 6 refusals raise the wait from 1 to 1.5 s and up to 5 leave it alone; it shrinks
  // when fewer than 100 requests came. A gap of any length shrinks it just once.
  if (now == second_ + 1 && refused_ * 20 > rate_) {
    wait_ = std::min(wait_ * 1.5, static_cast<double>(kMaxWait));
  } else if (quiet) {
    wait_ = std::max(wait_ / 1.2, 1.0);
  }
  second_ = now;
  taken_ = 0;
  refused_ = 0;
}

int64_t RateLimit::Admit(int64_t now) {
  std::lock_guard lock(mu_);
  if (rate_ <= 0) return 0;
  advance(now);
  if (taken_ < rate_) {
    ++taken_;
    return 0;
  }
  ++refused_;
  // The share runs from 0.5 to 1.4375 in 16 steps, so a wait of 8 s is given as 4 to 12 s, and one
  // at kMaxWait as up to 86 s.
  const double share = 0.5 + static_cast<double>(spread_) / kSpreadSteps;
  spread_ = (spread_ + 1) % kSpreadSteps;
  // A refusal must not return 0, which means taken.
  const int64_t wait = std::max<int64_t>(1, std::llround(wait_ * share));
  longest_ = std::max(longest_, wait);
  return wait;
}

}  // namespace tolvanic::devplatform
