// Collection runs of 10, 100, 1,000 and 5,000 monitors: a fifth each of port, log, process
// (counted in-process), signed custom and URL checks against a local server that answers
// after 100 ms; then the same without the process and custom checks, and with
// checks that do nothing, to show what the run itself costs. Each run is a child process of
// its own, so its peak RSS and thread count are its own; the parent serves the targets.
//
// Prints one line per size: wall time of RunAll, the slowest single check timed alone
// before the run, the overhead beyond it per monitor, peak RSS and the most threads seen.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "collector/collector.h"
#include "sys/runner.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvanic::collector::MonitorConfig;

constexpr const char* kToken = "bench-session-token";
constexpr const char* kCommand = "echo bench";

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A loopback HTTP server: a thread per connection reads the request head, waits 100 ms and
// answers 200. Port checks connect to it as well (they send nothing and close).
class SlowServer {
 public:
  SlowServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    std::thread([fd = fd_] { acceptLoop(fd); }).detach();
  }
  int port() const { return port_; }

 private:
  static void acceptLoop(int fd) {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::thread([conn] { serve(conn); }).detach();
    }
  }
  static void serve(int conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      static constexpr char kReply[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::write(conn, kReply, sizeof kReply - 1);
    }
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
};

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

// The measured side: one run of n monitors, printed as one line of figures.
int child(const std::string& kind, int n, int port, const std::string& log) {
  raiseFileLimit();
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

// Runs one size in a child process and prints its row; false when the child failed.
bool runChild(const std::string& kind, int n, int port, const std::string& log) {
  auto run = tolvanic::sys::RunCommand(
      {.argv = {"/proc/self/exe", "--child", kind, std::to_string(n), std::to_string(port), log}});
  int got_n = 0;
  double wall = 0, slowest = 0;
  long rss = 0;
  int threads = 0;
  size_t results = 0, failed = 0;
  if (!run.Ok() || std::sscanf(run.output.c_str(), "%d %lf %lf %ld %d %zu %zu", &got_n, &wall,
                               &slowest, &rss, &threads, &results, &failed) != 7) {
    std::fprintf(stderr, "run of %d failed: %s\n%s", n, run.ErrorText().c_str(),
                 run.output.c_str());
    return false;
  }
  std::printf("%8d %10.1f %12.1f %11.3f ms %13ld %8d %8zu %7zu\n", n, wall, slowest,
              (wall - slowest) / n, rss, threads, results, failed);
  if (auto eol = run.output.find('\n'); eol != std::string::npos) {
    std::fputs(run.output.c_str() + eol + 1, stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  raiseFileLimit();
  SlowServer server;
  char dir_template[] = "/tmp/tolvanic-run-bench-XXXXXX";
  std::string dir = ::mkdtemp(dir_template);
  std::string log = dir + "/app.log";
  {
    std::ofstream out(log);
    for (int i = 0; i < 200; ++i) out << "2024-05-01 info request " << i << " served\n";
  }

  bool ok = true;
  const std::pair<std::string, std::string> kinds[] = {
      {"mix", "Check mix (port, log, process, signed custom, URL at 100 ms):"},
      {"io", "Port, log and URL at 100 ms:"},
      {"bare", "Run cost alone (custom monitors refused before anything runs):"},
  };
  for (const auto& [kind, title] : kinds) {
    std::printf("%s\n%8s %10s %12s %14s %13s %8s %8s %7s\n", title.c_str(), "monitors", "wall ms",
                "slowest ms", "overhead/mon", "peak RSS KiB", "threads", "results", "not ok");
    for (int n : {10, 100, 1000, 5000}) ok = ok && runChild(kind, n, server.port(), log);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return ok ? 0 : 1;
}
