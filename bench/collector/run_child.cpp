// The measured side of collector_run_bench: one RunAll of N monitors in a process that holds
// nothing else (the driver's server and test support stay out of its RSS and thread count).
// Usage: collector_run_child KIND N PORT LOG; prints one line of figures, then the results
// that were not "ok", grouped.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "collector/collector.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvanic::collector::MonitorConfig;

constexpr const char* kToken = "bench-session-token";
constexpr const char* kCommand = "echo bench";

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string sign(const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += tolvanic::base::Sprintf("%02x", mac[i]);
  return hex;
}

// The monitors of one run. "mix": a fifth each of port, log, process, signed custom and URL.
// "io": port, log and URL only, no process started. "bare": custom monitors refused before
// anything runs, which leaves the cost of the run itself (thread, dispatch, append).
std::vector<MonitorConfig> monitorsFor(const std::string& kind, int n, int port,
                                       const std::string& log) {
  if (kind == "bare") return std::vector<MonitorConfig>(n, {.Type = "custom", .Command = kCommand});
  std::string signature = sign(kToken, kCommand);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  std::vector<MonitorConfig> cycle;
  cycle.push_back({.Type = "port", .Port = port});
  cycle.push_back({.Type = "log", .Path = log, .Pattern = "error"});
  cycle.push_back({.Type = "url", .URL = url});
  if (kind == "mix") {
    // Matches this program's parent process, which serves the targets: no process is started.
    cycle.push_back({.Type = "process", .Name = "collector_run_bench"});
    cycle.push_back({.Type = "custom", .Command = kCommand, .Signature = signature});
  }
  std::vector<MonitorConfig> out;
  for (int i = 0; i < n; ++i) out.push_back(cycle[i % cycle.size()]);
  return out;
}

// Returns the duration of the slowest kind of check in the list, each timed alone (best of
// three, so that a stall of the machine does not count as the check's own time).
double slowestAlone(const std::vector<MonitorConfig>& monitors) {
  double slowest = 0;
  for (size_t i = 0; i < std::min<size_t>(5, monitors.size()); ++i) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      (void)tolvanic::collector::RunAll({monitors[i]}, kToken);
      best = std::min(best, msSince(start));
    }
    slowest = std::max(slowest, best);
  }
  return slowest;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// One run of n monitors, printed as one line of figures. The driver raised the descriptor
// limit this process inherits.
int child(const std::string& kind, int n, int port, const std::string& log) {
  std::vector<MonitorConfig> monitors = monitorsFor(kind, n, port, log);
  double slowest = slowestAlone(monitors);
  std::atomic<bool> running{true};
  std::atomic<int> most_threads{0};
  std::thread sampler([&] {
    while (running) {
      most_threads = std::max(most_threads.load(), threadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto start = Clock::now();
  auto result = tolvanic::collector::RunAll(monitors, kToken);
  double wall = msSince(start);
  running = false;
  sampler.join();
  // Results that are not "ok", grouped, so a failing target shows up beside the figures.
  std::map<std::string, int> not_ok;
  size_t failed = 0;
  for (const auto& r : result.Monitors) {
    if (r.Status == "ok") continue;
    ++failed;
    const auto* value = std::get_if<std::string>(&r.Value);
    ++not_ok[r.Monitor + " " + r.Status + ": " + (value ? *value : "0")];
  }
  std::string notes;
  for (const auto& [what, count] : not_ok) {
    notes += "  " + std::to_string(count) + " x " + what + "\n";
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%d %.1f %.1f %ld %d %zu %zu\n%s", n, wall, slowest, usage.ru_maxrss,
              most_threads.load(), result.Monitors.size(), failed, notes.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: collector_run_child KIND N PORT LOG\n");
    return 2;
  }
  return child(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
}
