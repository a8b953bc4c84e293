// Collection runs of 10, 100, 1,000 and 5,000 monitors: a fifth each of port, log, process
// (counted in-process), signed custom and URL checks against a local server that answers
// after 100 ms; then the same without the process and custom checks, and with
// checks that do nothing, to show what the run itself costs. Each run is a child process of
// its own (collector_run_child, beside this program), so its peak RSS and thread count are its
// own; this driver serves the targets.
//
// Prints one line per size: wall time of RunAll, the slowest single check timed alone
// before the run, the overhead beyond it per monitor, peak RSS and the most threads seen.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/servers.h"
#include "support/temp_dir.h"
#include "sys/runner.h"

namespace {

// What the URL checks' target answers, 100 ms after each request. Port checks connect to it
// as well (they send nothing and close).
constexpr const char* kReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Runs one size in a child process and prints its row; false when the child failed.
bool runChild(const std::string& kind, int n, int port, const std::string& log) {
  static const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "collector_run_child")
          .string();
  auto run = tolvanic::sys::RunCommand(
      {.argv = {program, kind, std::to_string(n), std::to_string(port), log}});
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

int main() {
  raiseFileLimit();
  tolvanic::testing::RawListener server(kReply, std::chrono::milliseconds(100));
  tolvanic::testing::TempDir dir;
  std::string log = dir.Path("app.log");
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
  return ok ? 0 : 1;
}
