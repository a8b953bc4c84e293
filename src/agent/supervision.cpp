#include "agent/supervision.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/out.h"
#include "sys/notify.h"

namespace tolvanic::agent {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The longest live rounds, from the bounds of what a round does. An exchange is up to 4
// attempts of 10 s with 1 + 2 + 4 s of back-off (and a quarter more of jitter): about 50 s.
// A heartbeat is one exchange, plus, when the platform forgot the server, a registration
// (10 s) and a task fetch (50 s): under two minutes, given three.
constexpr Clock::duration kHeartbeatRound = minutes(3);
// A cycle collects (each check bounded, 30 s for a command, the inventory's probes 5 s each),
// then replays up to 3 kept messages and sends its own, one exchange each: about four minutes
// at the very worst, given ten. A round that came due late may wait up to one more period
// first (a random offset after an outage), which the allowances below add.
constexpr Clock::duration kReporterRound = minutes(10);
// A poll is one exchange and a cache write.
constexpr Clock::duration kPollRound = minutes(3);

// The loops the SIGABRT handler describes; set while a Supervision with a watchdog lives.
std::atomic<const LoopProgress*> watched{nullptr};

// Appends the decimal digits of n; async-signal-safe.
char* appendNumber(char* out, long long n) {
  char digits[24];
  int count = 0;
  if (n < 0) n = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

char* appendText(char* out, const char* end, const char* text) {
  while (*text != '\0' && out < end) *out++ = *text++;
  return out;
}

// The service manager ends a process whose pings stopped with SIGABRT. When it comes from
// another process (not abort()), says how long ago each loop last completed a round, so the
// journal shows which one stalled, then lets the signal end the process as it would have.
// Async-signal-safe: atomics, clock_gettime and write only.
void onAbort(int sig, siginfo_t* info, void*) {
  const LoopProgress* progress = watched.load();
  if (progress != nullptr && info->si_code == SI_USER) {
    char line[512];
    char* const end = line + sizeof line - 32;
    char* out = line;
    if (base::HasJournalPriorities(STDERR_FILENO)) out = appendText(out, end, "<3>");
    out = appendText(out, end, "ERROR: watchdog: ended by the service manager; last rounds:");
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const Clock::time_point at{std::chrono::seconds(now.tv_sec) +
                               std::chrono::nanoseconds(now.tv_nsec)};
    for (size_t i = 0; i < progress->size(); ++i) {
      out = appendText(out, end, i == 0 ? " " : ", ");
      out = appendText(out, end, progress->loop(i).name.c_str());
      *out++ = ' ';
      out = appendNumber(
          out, std::chrono::duration_cast<std::chrono::seconds>(at - progress->Last(i)).count());
      out = appendText(out, end, " s ago");
    }
    *out++ = '\n';
    base::WriteAll(STDERR_FILENO, std::string_view(line, static_cast<size_t>(out - line)));
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

ServiceManager TakeServiceManager() {
  ServiceManager manager;
  if (const char* name = std::getenv("NOTIFY_SOCKET")) manager.notify_socket = name;
  if (!manager.notify_socket.empty()) {
    manager.ping_period =
        watchdogPeriod(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return manager;
}

std::vector<LoopProgress::Loop> WatchedLoops(const config::Config& config,
                                             Clock::duration poll_period) {
  return {
      {"heartbeat-loop", 2 * base::SecondsPeriod(config.HeartbeatInterval) + kHeartbeatRound},
      {"reporter-loop", 2 * base::SecondsPeriod(config.ReportInterval) + kReporterRound},
      {"polltasks-loop", poll_period + kPollRound},
  };
}

Supervision::Supervision(ServiceManager manager, std::vector<LoopProgress::Loop> loops)
    : manager_(std::move(manager)), progress_(std::move(loops), Clock::now()) {
  if (manager_.notify_socket.empty()) return;
  if (auto sent = sys::Notify(manager_.notify_socket, "READY=1"); !sent) {
    base::Stderr("WARNING: readiness notification failed: " + sent.error().message() + "\n");
  }
  if (!manager_.ping_period) return;
  watched = &progress_;
  struct sigaction action {};
  action.sa_sigaction = onAbort;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
  // The signals the main thread waits for must never be taken by this thread, which starts
  // before they are blocked there.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  pinger_ = std::thread([this] { pingWhileAlive(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Supervision::~Supervision() {
  if (watched.load() == &progress_) {
    ::signal(SIGABRT, SIG_DFL);
    watched = nullptr;
  }
  stop_.Raise();
  if (pinger_.joinable()) pinger_.join();
}

void Supervision::notify(const std::string& state, std::atomic<bool>& warned, const char* what) {
  auto sent = sys::Notify(manager_.notify_socket, state);
  if (!sent && !warned.exchange(true)) {
    base::Stderr(std::string("WARNING: ") + what + " failed: " + sent.error().message() + "\n");
  }
}

void Supervision::sendStatus() {
  if (manager_.notify_socket.empty()) return;
  notify("STATUS=" + board_.Line(Clock::now()), status_warned_, "status notification");
}

void Supervision::pingWhileAlive() {
  Watchdog watchdog(progress_);
  do {
    const Watchdog::Step step = watchdog.Decide(Clock::now());
    // The stall is an error, on standard error; the resumption comes with a ping.
    if (!step.line.empty()) step.ping ? base::Stdout(step.line) : base::Stderr(step.line);
    if (step.ping) notify("WATCHDOG=1", ping_warned_, "watchdog notification");
    // From now, not from the last grid point: a process held stopped must not catch up with
    // a burst of pings when it resumes.
  } while (!stop_.WaitUntil(Clock::now() + *manager_.ping_period));
}

LoopEvents Supervision::Events() {
  return {
      .heartbeat =
          [this](const base::Status& outcome) {
            const Clock::time_point now = Clock::now();
            progress_.Done(kHeartbeatLoop, now);
            board_.Heartbeat(outcome, now);
            sendStatus();
          },
      .cycle =
          [this](const reporter::CycleReport& report) {
            const Clock::time_point now = Clock::now();
            progress_.Done(kReporterLoop, now);
            board_.Cycle(report, now);
            sendStatus();
          },
      .poll = [this] { progress_.Done(kPollLoop, Clock::now()); },
      .error = [this](const base::Error& e) { board_.Error(e.message(), Clock::now()); },
  };
}

}  // namespace tolvanic::agent
