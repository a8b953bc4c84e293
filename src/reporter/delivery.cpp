#include "reporter/delivery.h"

#include "base/out.h"
#include "base/text.h"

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

// Keeps the body as the newest message and says how much is waiting.
void keep(const std::string& body, spool::Spool& spool) {
  auto kept = spool.Keep(body);
  if (!kept) {
    base::Stdout("[reporter] evidence not kept: " + kept.error().message() + "\n");
    return;
  }
  reportDropped(*kept, spool);
  base::Stdout(base::Sprintf("[reporter] evidence kept for later: %zu waiting (%lld bytes)\n",
                             spool.Count(), static_cast<long long>(spool.Bytes())));
}

// Sends up to kReplayPerCycle kept messages. Returns the error that stopped the replay (the
// platform unreachable or failing), or nothing when every one was accepted or refused.
base::Status replay(const std::string& url, spool::Spool& spool,
                    const httputil::Transport& transport) {
  size_t sent = 0;
  base::Status stopped;
  for (const auto& entry : spool.Oldest(spool::kReplayPerCycle)) {
    auto message = spool.Read(entry);
    if (!message) {
      spool.Remove(entry);
      dropLine(1, "unreadable " + entry.path + ": " + message.error().message());
      continue;
    }
    httputil::PostOutcome outcome;
    auto posted = httputil::PostWithRetry(url, *message, kFailedPrefix, transport, &outcome);
    if (outcome == httputil::PostOutcome::kUndelivered) {
      stopped = base::Fail(std::move(posted.error()));
      break;
    }
    spool.Remove(entry);
    if (outcome == httputil::PostOutcome::kRefused) {
      dropLine(1, "refused: " + posted.error().message());
      continue;
    }
    ++sent;
  }
  if (sent > 0) {
    base::Stdout(
        base::Sprintf("[reporter] kept evidence sent: %zu (%zu left)\n", sent, spool.Count()));
  }
  return stopped;
}

}  // namespace

base::Result<bool> deliverEvidence(const std::string& url, const std::string& body,
                                   spool::Spool* spool, const httputil::Transport& transport) {
  if (spool == nullptr) {
    auto posted = httputil::PostWithRetry(url, body, kFailedPrefix, transport);
    if (!posted) return base::Fail(std::move(posted.error()));
    return true;
  }
  if (size_t expired = spool->DropExpired(); expired > 0) dropLine(expired, "older than 24h");
  if (spool->Count() > 0) {
    auto replayed = replay(url, *spool, transport);
    if (!replayed) {
      // The platform is not taking evidence now: this cycle's message waits its turn.
      keep(body, *spool);
      return base::Fail(std::move(replayed.error()));
    }
    if (spool->Count() > 0) {
      keep(body, *spool);
      return false;
    }
  }
  httputil::PostOutcome outcome;
  auto posted = httputil::PostWithRetry(url, body, kFailedPrefix, transport, &outcome);
  if (posted) return true;
  if (outcome == httputil::PostOutcome::kUndelivered) keep(body, *spool);
  return base::Fail(std::move(posted.error()));
}

}  // namespace tolvanic::reporter
