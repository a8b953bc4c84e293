/*
 * Delivers one evidence body per call and falls back on the spool when the platform cannot take
 * it. Deliver drops expired messages, stops if a pause is running, replays kept messages and only
 * then posts the new body; a failed replay ends the call before that post. Replayed and new
 * messages go through the same post helper, which feeds the shared pause, so a Retry-After met
 * here also holds later calls.
 */
#include "reporter/delivery.h"

#include <ctime>

#include "base/out.h"
#include "base/text.h"
#include "httputil/retry.h"
#include "httputil/retry_after.h"
#include "spool/head.h"

namespace tolvanic::reporter {
namespace {

constexpr std::string_view kFailedPrefix = "evidence failed";

void dropLine(size_t n, const std::string& why) {
  base::Stdout(base::Sprintf("[reporter] kept evidence dropped: %zu (", n) + why + ")\n");
}

void reportDropped(const spool::Dropped& dropped, const spool::Spool& spool) {
  if (dropped.over_size > 0) {
    dropLine(dropped.over_size,
             base::Sprintf("spool over %lld bytes", static_cast<long long>(spool.MaxBytes())));
  }
  if (dropped.too_old > 0) dropLine(dropped.too_old, "older than 24h");
}

}  // namespace

Delivery::Delivery(std::string url, spool::Spool& spool, httputil::Transport transport,
                   std::chrono::seconds interval, IdentitySource identity, SteadyClock now)
    : url_(std::move(url)),
      spool_(spool),
      transport_(std::move(transport)),
      interval_(interval),
      identity_(std::move(identity)),
      now_(now ? std::move(now) : SteadyClock(std::chrono::steady_clock::now)) {}

base::Result<bool> Delivery::Deliver(const std::string& body) {
  // Comes before the pause check, so kept messages age out even while delivery is held.
  if (size_t expired = spool_.DropExpired(); expired > 0) dropLine(expired, "older than 24h");
  if (const int64_t left = transport_.pause->SecondsLeft(now_()); left > 0) {
    base::Stdout(
        base::Sprintf("[reporter] evidence held: the platform asked for a pause, %llds "
                      "left\n",
                      static_cast<long long>(left)));
    keep(body);
    return false;
  }
  if (spool_.Count() > 0) {
    if (auto replayed = replay(); !replayed) {
      // The platform has just refused or missed a kept message: this one waits without a try.
      keep(body);
      return base::Fail(std::move(replayed.error()));
    }
  }
  // The identity may have changed while the cycle collected (registered again meanwhile).
  const std::string message = withCurrentIdentity(body);
  httputil::PostEnd end;
  auto posted = post(message, end);
  if (posted) return true;
  // A message refused for good is not kept, since sending it again would not help; the error is
  // returned either way.
  if (end.outcome == httputil::PostOutcome::kUndelivered) keep(message);
  return base::Fail(std::move(posted.error()));
}

std::string Delivery::withCurrentIdentity(const std::string& message) const {
  if (!identity_) return message;
  const httputil::Identity id = identity_();
  // A message without the evidence head is not ours to rewrite; it goes as it was written.
  auto renewed = spool::WithIdentity(message, id.ServerID, id.SessionToken);
  return renewed ? std::move(*renewed) : message;
}

base::Status Delivery::replay() {
  const auto start = now_();
  const auto budget = std::chrono::nanoseconds(interval_) / 2;
  const auto budget_end = start + budget;
  // An equal slot for each message: an interval of 60 s gives a budget of 30 s, and a slot is 30 s
  // / kReplayPerCycle even when fewer messages wait.
  const std::chrono::nanoseconds share = budget / spool::kReplayPerCycle;
  size_t sent = 0, turn = 0;
  base::Status stopped;
  for (const auto& entry : spool_.Oldest(spool::kReplayPerCycle)) {
    // Slots count from the start of the replay, so a slow post shortens the next wait instead of
    // pushing every later message back.
    const auto at = start + share * turn++ + httputil::RandomOffset(share);
    if (const auto now = now_(); at > now && transport_.sleep) transport_.sleep(at - now);
    // Checked after the sleep because earlier posts and their retries may have used up the budget.
    // Stopping here is not an error: the rest stay in the spool and Deliver goes on to the new
    // body.
    if (now_() >= budget_end) break;
    auto message = spool_.Read(entry);
    if (!message) {
      spool_.Remove(entry);
      dropLine(1, "unreadable " + entry.path + ": " + message.error().message());
      continue;
    }
    httputil::PostEnd end;
    auto posted = post(withCurrentIdentity(*message), end);
    // The entry stays in the spool for a later cycle, and those behind it are not tried now.
    if (end.outcome == httputil::PostOutcome::kUndelivered) {
      stopped = base::Fail(std::move(posted.error()));
      break;
    }
    spool_.Remove(entry);
    if (end.outcome == httputil::PostOutcome::kRefused) {
      dropLine(1, "refused: " + posted.error().message());
      continue;
    }
    ++sent;
  }
  if (sent > 0) {
    base::Stdout(
        base::Sprintf("[reporter] kept evidence sent: %zu (%zu left)\n", sent, spool_.Count()));
  }
  return stopped;
}

base::Status Delivery::post(const std::string& message, httputil::PostEnd& end) {
  auto posted = httputil::PostWithRetry(url_, message, kFailedPrefix, transport_, &end);
  // The pause itself runs on the steady clock; wall time serves only to turn a Retry-After date
  // into a wait.
  transport_.pause->Observe(end, now_(), static_cast<int64_t>(std::time(nullptr)));
  return posted;
}

// A failure to store the body is only printed, so the caller still returns its own outcome.
void Delivery::keep(const std::string& body) {
  auto kept = spool_.Keep(body);
  if (!kept) {
    base::Stdout("[reporter] evidence not kept: " + kept.error().message() + "\n");
    return;
  }
  reportDropped(*kept, spool_);
  base::Stdout(base::Sprintf("[reporter] evidence kept for later: %zu waiting (%lld bytes)\n",
                             spool_.Count(), static_cast<long long>(spool_.Bytes())));
}

}  // namespace tolvanic::reporter
