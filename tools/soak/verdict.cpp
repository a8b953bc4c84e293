/*
 * Turns the measurements of a finished run into failure reasons and formats samples as table text.
 * Past the early return for a crash, the checks are independent, so one run can collect several
 * reasons, in a fixed order. The limits and slacks come with the Outcome itself, and nothing here
 * reads the system.
 */
#include "base/text.h"
#include "soak/soak.h"

namespace tolvanic::soak {

std::vector<std::string> Verdict(const Outcome& o) {
  using base::Sprintf;
  using ll = long long;
  std::vector<std::string> reasons;
  if (!o.Crash.empty()) {
    reasons.push_back("the run ended early: " + o.Crash);
    return reasons;  // nothing after it was measured
  }
  // Growth is the fault; less memory at the end than at the reference is fine.
  if (o.End.RssKb > o.Reference.RssKb + o.RssSlackKb) {
    reasons.push_back(
        Sprintf("RSS grew from %lld kB at %lld s to %lld kB at the end (more than "
                "%lld kB)",
                (ll)o.Reference.RssKb, (ll)o.Reference.At, (ll)o.End.RssKb, (ll)o.RssSlackKb));
  }
  if (o.End.Threads > o.Baseline.Threads + o.ThreadSlack) {
    reasons.push_back(
        Sprintf("threads at rest: %lld at the end, %lld at the start (more than %lld "
                "above)",
                (ll)o.End.Threads, (ll)o.Baseline.Threads, (ll)o.ThreadSlack));
  }
  // No slack here: a single descriptor above the baseline fails the run.
  if (o.End.Fds > o.Baseline.Fds) {
    reasons.push_back(Sprintf("descriptors at rest: %lld at the end, %lld at the start",
                              (ll)o.End.Fds, (ll)o.Baseline.Fds));
  }
  if (o.RecoverySeconds < 0 || o.RecoverySeconds > o.RecoveryLimit) {
    reasons.push_back(
        Sprintf("heartbeats and evidence not accepted within %lld s of the platform "
                "turning healthy",
                (ll)o.RecoveryLimit));
  }
  // The order matters: the status is read only once it is known to exist, and the time is judged
  // only for a clean exit, so stopping adds at most one reason.
  if (!o.StopStatus) {
    reasons.push_back(Sprintf("SIGTERM did not end the agent within %lld ms", (ll)o.StopLimitMs));
  } else if (*o.StopStatus != 0) {
    reasons.push_back(Sprintf("the agent exited with status %d after SIGTERM", *o.StopStatus));
  } else if (o.StopMs > o.StopLimitMs) {
    reasons.push_back(
        Sprintf("SIGTERM took %lld ms (limit %lld ms)", (ll)o.StopMs, (ll)o.StopLimitMs));
  }
  if (o.ChildrenLeft > 0) {
    reasons.push_back(Sprintf("%lld child process%s left behind", (ll)o.ChildrenLeft,
                              o.ChildrenLeft == 1 ? "" : "es"));
  }
  return reasons;
}

std::string TableHeader() {
  return base::Sprintf("%7s %9s %9s %7s %5s %5s %8s  %s", "t (s)", "VmRSS kB", "VmHWM kB",
                       "threads", "fds", "conns", "children", "faults");
}

// The column widths repeat those in TableHeader and must change together with them. The step label
// goes last, unpadded, because its length varies.
std::string TableRow(const Sample& s) {
  using ll = long long;
  return base::Sprintf("%7lld %9lld %9lld %7lld %5lld %5lld %8lld  %s", (ll)s.At, (ll)s.RssKb,
                       (ll)s.HwmKb, (ll)s.Threads, (ll)s.Fds, (ll)s.Connections, (ll)s.Children,
                       s.Step.c_str());
}

}  // namespace tolvanic::soak
