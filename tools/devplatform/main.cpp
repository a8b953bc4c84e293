// tolvanic-devplatform: the local development platform (see options.cpp for its usage).
#include <signal.h>

#include <string>
#include <vector>

#include "base/out.h"
#include "devplatform/options.h"
#include "devplatform/server.h"

// Parses the options, starts the platform and then sleeps in sigwait while other threads answer
// requests. SIGINT or SIGTERM wakes it, and Stop() ends those threads before a normal exit. The
// exit code is 2 for a bad command line, 1 when the platform can't start, and 0 after help or a
// requested stop.
int main(int argc, char** argv) {
  using namespace tolvanic;
  auto options = devplatform::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    base::Stderr("tolvanic-devplatform: " + options.error().message() + "\n" +
                 devplatform::Usage());
    return 2;
  }
  if (options->Help) {
    base::Stdout(devplatform::Usage());
    return 0;
  }
  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  devplatform::Platform platform(*options);
  if (auto started = platform.Start(); !started) {
    base::Stderr("[devplatform] ERROR: " + started.error().message() + "\n");
    return 1;
  }
  // Printed after Start() because with port 0 the URL is known only once a port has been picked.
  base::Stdout("[devplatform] listening on " + platform.url() + "\n");
  base::Stdout("[devplatform] dashboard: " + platform.url() + "/\n");
  int received = 0;
  sigwait(&stop_signals, &received);
  base::Stdout(std::string("[devplatform] received ") + sigabbrev_np(received) + ", stopping\n");
  platform.Stop();
  return 0;
}
