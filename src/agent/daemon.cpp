#include "agent/daemon.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "agent/paths.h"
#include "agent/startup.h"
#include "agent/supervision.h"
#include "agent/version.h"
#include "base/file.h"
#include "base/out.h"
#include "base/stop.h"
#include "base/text.h"
#include "sys/runner.h"

namespace tolvanic::agent {
namespace {

// Returns the stamp of the file; an empty one when it cannot be read.
base::FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return base::FileStamp::Of(st);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

int RunDaemon(const config::Config& config) {
  // Every thread that allocates would otherwise get a malloc arena of its own (the loops
  // and each check of a collection run). One, the main heap, serves them all: each thread's
  // own cache of small blocks spares most allocations its lock, and a second arena kept
  // 30 to 60 kB more resident at rest, as free space beside the main heap's.
  mallopt(M_ARENA_MAX, 1);
  // Fixed thresholds, which turn off malloc's own raising of them: after a large reply was
  // freed it would serve the next ones from an arena instead of a mapping of their own, and
  // keep up to twice their size at the top of a thread's arena, which malloc_trim does not
  // reach. So a buffer of 128 KiB or more is always mapped and unmapped on its own, and an
  // arena keeps at most 256 KiB of free memory at its top.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 256 << 10);

  // Taken while this is the only thread; the commands the checks run do not inherit it.
  ServiceManager manager = TakeServiceManager();
  const base::FileStamp started_with = stampOf(config.ConfigPath);

  // A hangup asks for a reload, never ends the agent: one that comes during start-up waits
  // for the loops. Blocked before any thread exists, as below.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);

  // Start-up, first half: fingerprint, server identity (registration may end the process
  // with status 1), last-error register, maintenance flag and the initial monitor list.
  // It runs here, while SIGINT and SIGTERM still end the process with no line printed.
  // What it makes lives on this frame, which the process ends without leaving.
  // Ready once the identity is settled: the initial task fetch, which can take its four
  // attempts against a platform that hangs, must not hold up whoever started the agent (a
  // package upgrade on every host). A watchdog counts from then too.
  std::unique_ptr<Supervision> supervision;
  StartupEnv env{
      .tasks_cache_path = kTasksCachePath,
      .client_version = std::string(clientVersion),
      .spool_dir = kSpoolDir,
  };
  env.identity_settled = [&] {
    supervision =
        std::make_unique<Supervision>(std::move(manager), WatchedLoops(config, env.poll_period));
  };
  std::unique_ptr<Startup> startup = RunFirstHalf(config, env);
  if (!startup) return 1;

  // Blocked before any thread exists, so every thread started later inherits the mask and
  // the signals reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  sigaddset(&signals, SIGHUP);

  // Start-up, second half: the stop signal, then the heartbeat, reporter and task poll
  // loops, each under its guard.
  base::StopSignal stop;
  base::Wakeup fetch_now(stop);
  Loops loops;
  loops.Start(config, *startup, env, stop, &fetch_now, supervision->Events());
  // Nothing waits for the loops: the received signal ends the process wherever they are.
  loops.Detach();

  base::Stdout(base::Sprintf("[tolvanic-client] running (heartbeat: %llds, report: %llds)\n",
                             static_cast<long long>(config.HeartbeatInterval),
                             static_cast<long long>(config.ReportInterval)));
  int sig = 0;
  for (;;) {
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    // The task poll fetches at once, with its usual lines; hangups that come while it is
    // busy are served by one more fetch, not one each.
    base::Stdout("[tolvanic-client] received hangup, fetching tasks now\n");
    fetch_now.Request();
    // A reload does not read the configuration again: the loops hold it.
    if (stampOf(config.ConfigPath) != started_with) {
      base::Stdout("[tolvanic-client] configuration changed on disk; restart to apply it\n");
    }
  }
  base::Stdout(base::Sprintf("[tolvanic-client] received %s, shutting down...\n", signalName(sig)));
  // Commands still running go with the agent: each leads a process group of its own, which
  // no supervisor but systemd would kill when the agent ends.
  sys::KillCommandGroups();
  // The process ends at once, loops cut off wherever they are: no static destructors run
  // while loop threads may still use what they destroy.
  stop.Raise();
  _exit(0);
}

}  // namespace tolvanic::agent
